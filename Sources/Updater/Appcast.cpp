#include "Updater/Appcast.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <memory>

#include "ShellPolicy/Text.h"
#include "Updater/UpdateAddress.h"
#include "Updater/VersionOrder.h"

namespace nimbal::Updater {

namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

std::string text(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string out = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return Text::trimWhitespaceAndNewlines(out);
}

bool named(xmlNode* node, const char* name, const char* ns) {
    if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, BAD_CAST name) != 0) return false;
    if (!ns) return node->ns == nullptr;
    return node->ns && node->ns->href && xmlStrcmp(node->ns->href, BAD_CAST ns) == 0;
}

xmlNode* child(xmlNode* parent, const char* name, const char* ns) {
    for (xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
        if (named(c, name, ns)) return c;
    return nullptr;
}

std::string attribute(xmlNode* node, const char* name, const char* ns) {
    xmlChar* value =
        ns ? xmlGetNsProp(node, BAD_CAST name, BAD_CAST ns) : xmlGetNoNsProp(node, BAD_CAST name);
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return Text::trimWhitespaceAndNewlines(out);
}

std::optional<AppcastItem> readItem(xmlNode* item) {
    AppcastItem out;
    if (xmlNode* v = child(item, "version", kFeedNamespace)) out.version = text(v);
    if (xmlNode* s = child(item, "shortVersionString", kFeedNamespace))
        out.displayVersion = text(s);
    if (out.displayVersion.empty()) out.displayVersion = out.version;
    xmlNode* enclosure = child(item, "enclosure", nullptr);
    if (out.version.empty() || !enclosure) return std::nullopt;
    out.url = attribute(enclosure, "url", nullptr);
    out.edSignature = attribute(enclosure, "edSignature", kFeedNamespace);
    const std::string length = attribute(enclosure, "length", nullptr);
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), out.length);
    if (ec != std::errc() || end != length.data() + length.size() || out.length == 0)
        return std::nullopt;
    if (!isAllowedUpdateAddress(out.url) || out.edSignature.empty()) return std::nullopt;
    return out;
}

}  // namespace

Expected<std::vector<AppcastItem>, std::string> parseAppcast(std::string_view xml) {
    // No network, no entity expansion, no DTD loading: the feed is data, nothing more.
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "feed.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    xmlNode* channel =
        root && named(root, "rss", nullptr) ? child(root, "channel", nullptr) : nullptr;
    if (!channel) return unexpected(std::string("The update feed could not be read."));
    std::vector<AppcastItem> items;
    for (xmlNode* c = channel->children; c; c = c->next)
        if (named(c, "item", nullptr))
            if (auto item = readItem(c)) items.push_back(std::move(*item));
    return items;
}

std::optional<AppcastItem> bestUpdate(const std::vector<AppcastItem>& items,
                                      std::string_view runningVersion) {
    std::optional<AppcastItem> best;
    for (const auto& item : items) {
        if (!isUpgrade(item.version, runningVersion)) continue;
        if (!best || compareVersions(item.version, best->version) > 0) best = item;
    }
    return best;
}

}  // namespace nimbal::Updater
