/*
 * Turns the bytes of an update feed into a list of releases and picks the newest one above the
 * running version. parseAppcast refuses document type declarations, first by scanning the bytes
 * and then through parser hooks, and passes each item under rss/channel to readItem. A problem
 * with the feed as a whole returns a message for the caller, while an unusable item is just left
 * out. bestUpdate then looks at versions alone; the signature is carried along here, not verified.
 */
#include "Updater/Appcast.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

#include "ShellPolicy/Text.h"
#include "Updater/UpdateAddress.h"
#include "Updater/VersionOrder.h"

namespace nimbal::Updater {

namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// The element's own character data, or absent when it is longer than `limit`. Only text and
// CDATA children count: a feed has no entities to expand.
std::optional<std::string> text(xmlNode* node, std::size_t limit) {
    std::string out;
    for (xmlNode* c = node->children; c; c = c->next) {
        if ((c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) || !c->content)
            continue;
        out += reinterpret_cast<const char*>(c->content);
    }
    // Trimmed before it is measured, so line breaks and indentation around a value do not count
    // towards the limit, which is in bytes.
    out = Text::trimWhitespaceAndNewlines(out);
    if (out.size() > limit) return std::nullopt;
    return out;
}

// A null `ns` demands an element without a namespace, it does not mean any namespace: an "item"
// under a default namespace does not match.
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

// A missing attribute comes back as an empty string; absent means only that the value is too long.
// readItem therefore has to refuse empty values itself.
std::optional<std::string> attribute(xmlNode* node, const char* name, const char* ns,
                                     std::size_t limit) {
    xmlChar* value =
        ns ? xmlGetNsProp(node, BAD_CAST name, BAD_CAST ns) : xmlGetNoNsProp(node, BAD_CAST name);
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    out = Text::trimWhitespaceAndNewlines(out);
    if (out.size() > limit) return std::nullopt;
    return out;
}

// Absent means this one item is unusable. An overlong field rejects the item rather than being
// cut, and only the display version may be missing, in which case the version stands in for it.
std::optional<AppcastItem> readItem(xmlNode* item) {
    AppcastItem out;
    if (xmlNode* v = child(item, "version", kFeedNamespace)) {
        auto version = text(v, kMaxVersionLength);
        if (!version) return std::nullopt;
        out.version = std::move(*version);
    }
    if (xmlNode* s = child(item, "shortVersionString", kFeedNamespace)) {
        auto display = text(s, kMaxVersionLength);
        if (!display) return std::nullopt;
        out.displayVersion = std::move(*display);
    }
    if (out.displayVersion.empty()) out.displayVersion = out.version;
    xmlNode* enclosure = child(item, "enclosure", nullptr);
    if (out.version.empty() || !enclosure) return std::nullopt;
    auto url = attribute(enclosure, "url", nullptr, kMaxAddressLength);
    auto signature = attribute(enclosure, "edSignature", kFeedNamespace, kMaxSignatureLength);
    auto length = attribute(enclosure, "length", nullptr, kMaxLengthDigits);
    if (!url || !signature || !length) return std::nullopt;
    out.url = std::move(*url);
    out.edSignature = std::move(*signature);
    // The whole text must be a number: "12a" stops before the end, an empty text and a value too
    // big for the field set `ec`, and zero is refused separately.
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), out.length);
    if (ec != std::errc() || end != length->data() + length->size() || out.length == 0)
        return std::nullopt;
    if (!isAllowedUpdateAddress(out.url) || out.edSignature.empty()) return std::nullopt;
    return out;
}

// A document type declaration is where entities are declared, and an entity named a few
// times can stand for gigabytes. No feed needs one, so the parse stops at the first.
void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    // libxml2 passes the parser context itself to these handlers, and its _private field holds the
    // address of parseAppcast's `declared` flag.
    auto* ctxt = static_cast<xmlParserCtxt*>(context);
    *static_cast<bool*>(ctxt->_private) = true;
    xmlStopParser(ctxt);
}

void refuseEntity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    refuseDocumentType(context, nullptr, nullptr, nullptr);
}

// Whether the bytes hold "<!DOCTYPE" or "<!ENTITY" in any case, anywhere (a comment too).
bool mentionsDeclaration(std::string_view xml) {
    for (std::size_t at = xml.find("<!"); at != std::string_view::npos;
         at = xml.find("<!", at + 2)) {
        // Seven characters are enough for "DOCTYPE", the longer word; "ENTITY" is compared as a
        // prefix. Near the end of the feed `rest` is shorter, which the size test in `is` covers.
        const std::string_view rest = xml.substr(at + 2, 7);
        const auto is = [&](std::string_view word) {
            return rest.size() >= word.size() &&
                   std::equal(word.begin(), word.end(), rest.begin(), [](char a, char b) {
                       // Only ASCII letters are folded, by hand, so the locale plays no part: 'd'
                       // (100) becomes 'D' (68).
                       return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b);
                   });
        };
        if (is("DOCTYPE") || is("ENTITY")) return true;
    }
    return false;
}

constexpr const char* kDeclarationRefused =
    "The update feed holds a document type declaration, which a feed may not have, so it was "
    "not read.";

}  // namespace

Expected<std::vector<AppcastItem>, std::string> parseAppcast(std::string_view xml) {
    const auto unreadable = [] {
        return unexpected(std::string("The update feed could not be read."));
    };
    // Checked in the bytes first, and again by the parser for an encoding that hides it.
    if (mentionsDeclaration(xml)) return unexpected(std::string(kDeclarationRefused));
    // The parser takes the size as an int, so a larger feed is refused before the cast could
    // change its value.
    if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return unreadable();
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
        xmlCreateMemoryParserCtxt(xml.data(), static_cast<int>(xml.size())));
    if (!ctxt) return unreadable();
    // No network, no entity expansion, no DTD loading: the feed is data, nothing more.
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    bool declared = false;
    ctxt->_private = &declared;
    ctxt->sax->internalSubset = refuseDocumentType;
    ctxt->sax->externalSubset = refuseDocumentType;
    ctxt->sax->entityDecl = refuseEntity;
    xmlParseDocument(ctxt.get());
    // Freeing the parser context does not free its document, so `doc` takes it over, also when
    // parsing failed halfway.
    std::unique_ptr<xmlDoc, DocFree> doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    // Tested before well-formedness, so a parse stopped by the handlers is reported with its real
    // reason and not as merely unreadable.
    if (declared || (doc && (doc->intSubset || doc->extSubset)))
        return unexpected(std::string(kDeclarationRefused));
    if (!ctxt->wellFormed) return unreadable();
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    xmlNode* channel =
        root && named(root, "rss", nullptr) ? child(root, "channel", nullptr) : nullptr;
    if (!channel) return unreadable();
    std::vector<AppcastItem> items;
    std::size_t count = 0;
    for (xmlNode* c = channel->children; c; c = c->next) {
        if (!named(c, "item", nullptr)) continue;
        // Items are counted before they are read, so unusable ones count too. Exactly
        // kMaxAppcastItems pass; one more refuses the whole feed instead of cutting the list
        // short.
        if (++count > kMaxAppcastItems)
            return unexpected("The update feed lists more than " +
                              std::to_string(kMaxAppcastItems) + " releases, so it was not read.");
        if (auto item = readItem(c)) items.push_back(std::move(*item));
    }
    // May be empty: a channel without usable items is a success, not an error.
    return items;
}

// Absent when no item is an upgrade over the running version. The feed's order does not have to
// follow the versions, since every item is compared.
std::optional<AppcastItem> bestUpdate(const std::vector<AppcastItem>& items,
                                      std::string_view runningVersion) {
    std::optional<AppcastItem> best;
    for (const auto& item : items) {
        if (!isUpgrade(item.version, runningVersion)) continue;
        // Strictly greater, so of two items with equal versions the one listed first stays.
        if (!best || compareVersions(item.version, best->version) > 0) best = item;
    }
    return best;
}

}  // namespace nimbal::Updater
