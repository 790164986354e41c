/*
 * Makes and checks Ed25519 signatures through libsodium, taking and giving keys and signatures as
 * base64 text. Signing decodes the secret key, then signs either bytes in memory or a file mapped
 * into memory. Checking returns nothing on success and a sentence on failure, so callers must read
 * an empty optional as a pass. verifyFile opens the path through OpenArchive and hands the
 * descriptor to verifyDescriptor; a caller that goes on to use the file can hold the descriptor
 * and call verifyDescriptor itself.
 */
#include "Updater/Signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "Updater/OpenArchive.h"

namespace nimbal::Updater {

namespace {

void ensureSodium() {
    // sodium_init returns 0 the first time and 1 when it has already run, so only a negative
    // result is a failure and this can be called again at any time.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

// Accepts only text that decodes to exactly `size` bytes, because the libsodium calls that receive
// the result take fixed-length arrays without a length.
std::optional<std::vector<unsigned char>> fromBase64(std::string_view text, std::size_t size) {
    // The three spare bytes let slightly long text decode and then fail the length test below;
    // longer text does not fit and makes the decode itself fail.
    std::vector<unsigned char> out(size + 3);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != size)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string toBase64(const unsigned char* bytes, std::size_t size) {
    // The macro's length counts the terminating NUL: 64 bytes give 88 characters, so 89 here, and
    // the last one is dropped again below.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The bytes of an open file, mapped read-only for as long as the object lives.
class MappedFile {
public:
    explicit MappedFile(int fd) {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file is represented by a null pointer and
        // size 0. Ask ok(), not data(), whether the file could be read.
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        // Maps from offset 0, so the descriptor's read position neither matters nor moves.
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<const unsigned char*>(p);
        ok_ = true;
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return ok_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

}  // namespace

KeyPair makeKeyPair() {
    ensureSodium();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    KeyPair out{toBase64(pk, sizeof pk), toBase64(sk, sizeof sk)};
    sodium_memzero(sk, sizeof sk);
    return out;
}

std::optional<std::string> publicKeyOf(std::string_view secretKeyBase64) {
    ensureSodium();
    auto sk = fromBase64(secretKeyBase64, crypto_sign_SECRETKEYBYTES);
    if (!sk) return std::nullopt;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // libsodium's 64-byte secret key holds the public key as its second half, so nothing has to be
    // computed from the seed.
    crypto_sign_ed25519_sk_to_pk(pk, sk->data());
    sodium_memzero(sk->data(), sk->size());
    return toBase64(pk, sizeof pk);
}

std::optional<std::string> signBytes(std::string_view bytes, std::string_view secretKeyBase64) {
    ensureSodium();
    auto sk = fromBase64(secretKeyBase64, crypto_sign_SECRETKEYBYTES);
    if (!sk) return std::nullopt;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), sk->data());
    sodium_memzero(sk->data(), sk->size());
    return toBase64(sig, sizeof sig);
}

std::optional<std::string> verifyFeed(std::string_view bytes, std::string_view signatureBase64,
                                      std::string_view publicKeyBase64) {
    ensureSodium();
    auto pk = fromBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
    if (!pk) return std::string("This build has no valid key to check updates with.");
    // The signature file holds one line; what follows its base64 is its line end.
    while (!signatureBase64.empty() &&
           (signatureBase64.back() == '\n' || signatureBase64.back() == '\r'))
        signatureBase64.remove_suffix(1);
    // The decoder is given no characters to skip, so a line end left on the text would make it
    // fail.
    auto sig = fromBase64(signatureBase64, crypto_sign_BYTES);
    if (!sig) return std::string("The update feed has no valid signature, so it was not read.");
    if (crypto_sign_verify_detached(sig->data(),
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), pk->data()) != 0)
        return std::string(
            "The update feed\u2019s signature does not match this build\u2019s key, so it was not "
            "read.");
    return std::nullopt;
}

std::optional<std::string> signFile(const std::filesystem::path& file,
                                    std::string_view secretKeyBase64) {
    ensureSodium();
    auto sk = fromBase64(secretKeyBase64, crypto_sign_SECRETKEYBYTES);
    // The publisher signs what it names, through a link too.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Both are tested only after the open, so a bad key must still close the descriptor.
    if (!sk || fd < 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    MappedFile bytes(fd);
    ::close(fd);  // the mapping stays
    if (!bytes.ok()) return std::nullopt;
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, bytes.data(), bytes.size(), sk->data());
    sodium_memzero(sk->data(), sk->size());
    return toBase64(sig, sizeof sig);
}

std::optional<std::string> verifyFile(const std::filesystem::path& file,
                                      std::string_view signatureBase64,
                                      std::string_view publicKeyBase64) {
    auto open = OpenArchive::open(file);
    // -1 stands for a file that could not be opened. MappedFile refuses it, which gives the
    // unreadable-file sentence once key and signature have decoded.
    return verifyDescriptor(open ? open->fd() : -1, signatureBase64, publicKeyBase64);
}

// Leaves `fd` open for the caller. The signature must be bare base64: unlike in verifyFeed, a
// trailing line end is not stripped and makes it invalid.
std::optional<std::string> verifyDescriptor(int fd, std::string_view signatureBase64,
                                            std::string_view publicKeyBase64) {
    ensureSodium();
    auto pk = fromBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
    if (!pk) return std::string("This build has no valid key to check updates with.");
    auto sig = fromBase64(signatureBase64, crypto_sign_BYTES);
    if (!sig) return std::string("The update has no valid signature.");
    MappedFile bytes(fd);
    if (!bytes.ok()) return std::string("The downloaded update could not be read.");
    if (crypto_sign_verify_detached(sig->data(), bytes.data(), bytes.size(), pk->data()) != 0)
        return std::string("The update's signature does not match: it was not installed.");
    return std::nullopt;
}

}  // namespace nimbal::Updater
