#include <gtest/gtest.h>

#include "Support/TestSupport.h"
#include "Updater/Signature.h"

namespace nimbal::Updater {
namespace {

TEST(Signature, OnlyTheExactBytesSignedByTheBundlesKeyPass) {
    test::TempDir dir;
    const auto archive = dir.path() / "a.tar.xz";
    test::writeFile(archive, std::string(100000, 'x') + "end");
    const KeyPair key = makeKeyPair();
    const KeyPair other = makeKeyPair();
    const auto signature = signFile(archive, key.secretKey);
    ASSERT_TRUE(signature);
    EXPECT_EQ(verifyFile(archive, *signature, key.publicKey), std::nullopt);

    const auto tampered = dir.path() / "b.tar.xz";
    test::writeFile(tampered, std::string(100000, 'x') + "enD");
    const auto truncated = dir.path() / "c.tar.xz";
    test::writeFile(truncated, std::string(100000, 'x'));
    const std::string mismatch = "The update's signature does not match: it was not installed.";
    const struct {
        const char* what;
        std::filesystem::path file;
        std::string signature;
        std::string key;
        std::string message;
    } refused[] = {
        {"one byte changed", tampered, *signature, key.publicKey, mismatch},
        {"truncated", truncated, *signature, key.publicKey, mismatch},
        {"another key", archive, *signature, other.publicKey, mismatch},
        {"no signature", archive, "", key.publicKey, "The update has no valid signature."},
        {"not base64", archive, "!!!!", key.publicKey, "The update has no valid signature."},
        {"short signature", archive, signature->substr(0, 40), key.publicKey,
         "The update has no valid signature."},
        {"no key in the bundle", archive, *signature, "",
         "This build has no valid key to check updates with."},
        {"a secret key as the key", archive, *signature, key.secretKey,
         "This build has no valid key to check updates with."},
        {"missing file", dir.path() / "gone", *signature, key.publicKey,
         "The downloaded update could not be read."},
    };
    for (const auto& c : refused)
        EXPECT_EQ(verifyFile(c.file, c.signature, c.key), c.message) << c.what;
}

TEST(Signature, SigningNeedsARealSecretKey) {
    test::TempDir dir;
    test::writeFile(dir.path() / "a", "bytes");
    EXPECT_EQ(signFile(dir.path() / "a", makeKeyPair().publicKey), std::nullopt);
    EXPECT_EQ(signFile(dir.path() / "missing", makeKeyPair().secretKey), std::nullopt);
}

}  // namespace
}  // namespace nimbal::Updater
