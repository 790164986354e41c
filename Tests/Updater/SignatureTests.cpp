/*
 * Makes fresh key pairs, signs files and feeds with them, and checks which combinations verify. A
 * verifier answers nullopt when the signature holds and otherwise the sentence for the user. The
 * refusals fall into separate kinds: a wrong signature, one that is malformed, an unusable key and
 * an unreadable file.
 */
#include <gtest/gtest.h>

#include "Support/TestSupport.h"
#include "Updater/Signature.h"

namespace nimbal::Updater {
namespace {

TEST(Signature, OnlyTheExactBytesSignedByTheBundlesKeyPass) {
    test::TempDir dir;
    const auto archive = dir.path() / "a.tar.xz";
    // The difference comes after 100000 equal bytes, so a check that read only the start of the
    // file would pass the changed copy.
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
    // Used where the signature and key are both well formed but do not belong to these bytes.
    // Malformed input gets another message.
    const std::string mismatch = "The update's signature does not match: it was not installed.";
    const struct {
        const char* what;
        std::filesystem::path file;
        std::string signature;
        // An empty key and a secret key in the public key's place are both reported as a fault of
        // the build, not of the update.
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

// Signing answers no signature, instead of a useless one, when it is handed a public key or a file
// that is not there.
TEST(Signature, SigningNeedsARealSecretKey) {
    test::TempDir dir;
    test::writeFile(dir.path() / "a", "bytes");
    EXPECT_EQ(signFile(dir.path() / "a", makeKeyPair().publicKey), std::nullopt);
    EXPECT_EQ(signFile(dir.path() / "missing", makeKeyPair().secretKey), std::nullopt);
}

// Same rules as for an archive, but over bytes in memory and with sentences of their own. The
// signature may end in a newline; the feed may not differ by even one added space.
TEST(Signature, AFeedPassesOnlyWithItsOwnSignatureByTheBundlesKeyOverItsExactBytes) {
    const KeyPair key = makeKeyPair();
    const KeyPair other = makeKeyPair();
    const std::string feed = "<rss version=\"2.0\"><channel></channel></rss>\n";
    const auto signature = signBytes(feed, key.secretKey);
    ASSERT_TRUE(signature);
    // The public key can be derived from the secret one, and a public key passed in its place is
    // recognised and refused.
    EXPECT_EQ(publicKeyOf(key.secretKey), key.publicKey);
    EXPECT_EQ(publicKeyOf(key.publicKey), std::nullopt);
    // As served: one line.
    EXPECT_EQ(verifyFeed(feed, *signature + "\n", key.publicKey), std::nullopt);
    EXPECT_EQ(verifyFeed(feed, *signature, key.publicKey), std::nullopt);

    const std::string mismatch =
        "The update feed\u2019s signature does not match this build\u2019s key, so it was not "
        "read.";
    const std::string unsigned_ = "The update feed has no valid signature, so it was not read.";
    std::string changed = feed;
    // Flipping this bit changes the case of one letter: "version" becomes "versiOn", still the
    // same length.
    changed[10] ^= 0x20;
    // A genuine signature by the right key is not enough if it was made for another feed, and a
    // web page served in place of the signature counts as no valid signature, not as a mismatch.
    const struct {
        const char* what;
        std::string feed, signature, key, message;
    } refused[] = {
        {"one byte changed", changed, *signature, key.publicKey, mismatch},
        {"a byte added", feed + " ", *signature, key.publicKey, mismatch},
        {"signed by another key", feed, *signBytes(feed, other.secretKey), key.publicKey, mismatch},
        {"the signature of another feed", feed, *signBytes(changed, key.secretKey), key.publicKey,
         mismatch},
        {"no signature", feed, "", key.publicKey, unsigned_},
        {"an error page as the signature", feed, "<html>not found</html>", key.publicKey,
         unsigned_},
        {"no key in the bundle", feed, *signature, "",
         "This build has no valid key to check updates with."},
    };
    for (const auto& c : refused)
        EXPECT_EQ(verifyFeed(c.feed, c.signature, c.key), c.message) << c.what;
}

}  // namespace
}  // namespace nimbal::Updater
