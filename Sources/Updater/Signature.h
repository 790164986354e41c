#pragma once
// Ed25519 signatures over whole update archives and whole feeds, keys and signatures in
// base64.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbal::Updater {

struct KeyPair {
    std::string publicKey;  // base64 of 32 bytes: Info.json's SUPublicEDKey
    std::string secretKey;  // base64 of 64 bytes: kept by whoever publishes releases
};

KeyPair makeKeyPair();

// The public half of a secret key; absent when it is not a secret key.
std::optional<std::string> publicKeyOf(std::string_view secretKeyBase64);

// The signature of exactly these bytes; absent when the key is not a secret key.
std::optional<std::string> signBytes(std::string_view bytes, std::string_view secretKeyBase64);

// Absent when exactly these bytes carry a valid signature by that public key; else a sentence
// for the user about the update feed. A missing, malformed or wrong signature never passes.
std::optional<std::string> verifyFeed(std::string_view bytes, std::string_view signatureBase64,
                                      std::string_view publicKeyBase64);

// Absent when the file cannot be read or the key is not a secret key.
std::optional<std::string> signFile(const std::filesystem::path& file,
                                    std::string_view secretKeyBase64);

// Absent when the file's exact bytes carry a valid signature by that public key; else a
// sentence for the user. A missing, malformed or wrong signature or key never passes.
// A link at `file` is not followed.
std::optional<std::string> verifyFile(const std::filesystem::path& file,
                                      std::string_view signatureBase64,
                                      std::string_view publicKeyBase64);

// The same for the whole of the open file `fd` (see OpenArchive), whatever its offset.
std::optional<std::string> verifyDescriptor(int fd, std::string_view signatureBase64,
                                            std::string_view publicKeyBase64);

}  // namespace nimbal::Updater
