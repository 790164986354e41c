/*
 * Follows one host's property requests to tell whether it has read the row labels: a layout
 * reading decides that afresh, while a later row reading can only turn it on.
 */
#include "ShellPolicy/StatusMenuReading.h"

#include <algorithm>

namespace nimbal {

namespace {

bool asksForLabels(const std::vector<std::string>& properties) {
    return properties.empty() ||
           std::find(properties.begin(), properties.end(), "label") != properties.end();
}

}  // namespace

void StatusMenuReading::layoutRead(const std::vector<std::string>& properties) {
    knowsRows_ = asksForLabels(properties);
}

void StatusMenuReading::rowsRead(const std::vector<std::string>& properties) {
    if (asksForLabels(properties)) knowsRows_ = true;
}

}  // namespace nimbal
