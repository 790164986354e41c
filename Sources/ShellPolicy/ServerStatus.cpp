/*
 * Reads the server's state from one JSON record: a strict reader takes the fields in turn, and
 * `finish` hands over either the status or the failure.
 */
#include "ShellPolicy/ServerStatus.h"

namespace nimbal::ServerText {

Decoded<Status> Status::decode(const nlohmann::json& json) {
    Json::StrictReader r(json, "server status");
    Status s{false};
    r.required("listening", s.listening);
    r.optional("port", s.port);
    r.optional("error", s.error);
    r.optional("requests", s.requests);
    r.optional("url", s.url);
    r.optional("enabled", s.enabled);
    r.optional("localKey", s.localKey);
    return r.finish(std::move(s));
}

}  // namespace nimbal::ServerText
