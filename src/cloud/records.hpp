#pragma once
// The service's reply records, the options of a new share link, and the one set of decoding
// rules by which all of them are read: a record from an object (unknown keys skipped, a known key
// twice refused, required keys present, optional ones absent or null) or from an array of its
// field values in declaration order; integers without fraction or exponent and in range;
// enumerations as their text or as a one-key object whose value is null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/json_value.hpp"
#include "error/result.hpp"

namespace homvale::cloud {

enum class ShareScope : std::uint8_t { Internal, External };
enum class ShareLevel : std::uint8_t { Read, Copy, Download };

std::string_view share_scope_text(ShareScope scope);
std::string_view share_level_text(ShareLevel level);

struct Processing {
    std::string id;
    std::string name;
    std::uint64_t bytes = 0;
    std::string stage;
    std::optional<std::int64_t> since;
    bool operator==(const Processing&) const = default;
};
struct ProcessingList {
    std::vector<Processing> processing;
};

struct Device {
    std::string id;
    std::optional<std::string> label;
    std::optional<std::int64_t> createdAt;
    std::optional<std::int64_t> lastUsedAt;
    std::optional<std::int64_t> revokedAt;
    bool current = false;
    bool operator==(const Device&) const = default;
};
struct Devices {
    std::vector<Device> devices;
};

struct GuideCard {
    std::string slug;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> category;
    bool operator==(const GuideCard&) const = default;
};
struct Guides {
    std::vector<GuideCard> guides;
};

struct Guide {
    std::string slug;
    std::string title;
    std::optional<std::string> subtitle;
    std::string content;
    bool operator==(const Guide&) const = default;
};

struct ShareLink {
    std::string id;
    std::string url;
    std::optional<std::int64_t> createdAt;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> lastAccessAt;
    std::int64_t accessCount = 0;
    ShareScope scope = ShareScope::Internal;
    ShareLevel level = ShareLevel::Read;
    bool requireEmail = false;
    bool hasPassword = false;
    bool operator==(const ShareLink&) const = default;
};
struct Links {
    std::vector<ShareLink> links;
};

struct NewShare {
    std::string url;
    std::string filename;
    bool operator==(const NewShare&) const = default;
};

struct Storage {
    std::uint64_t usedBytes = 0;
    std::optional<std::uint64_t> quotaBytes;
    bool operator==(const Storage&) const = default;
};

struct SpaceInfo {
    std::string id;
    std::optional<std::string> name;
    std::string kind;
    bool operator==(const SpaceInfo&) const = default;
};

struct ShareOptions {
    ShareScope scope = ShareScope::Internal;
    ShareLevel level = ShareLevel::Read;
    std::optional<std::uint32_t> expiryDays;
    std::optional<std::string> password;
    bool requireEmail = false;
    bool operator==(const ShareOptions&) const = default;
};

// Any well-formed reply, its content unused (the revocations).
struct AnyJson {};

// Reads a record from a parsed value; errors are Protocol with the reason alone.
template <class T>
Result<T> decode(const JsonValue& value);
template <>
Result<Processing> decode<Processing>(const JsonValue& value);
template <>
Result<ProcessingList> decode<ProcessingList>(const JsonValue& value);
template <>
Result<Device> decode<Device>(const JsonValue& value);
template <>
Result<Devices> decode<Devices>(const JsonValue& value);
template <>
Result<GuideCard> decode<GuideCard>(const JsonValue& value);
template <>
Result<Guides> decode<Guides>(const JsonValue& value);
template <>
Result<Guide> decode<Guide>(const JsonValue& value);
template <>
Result<ShareLink> decode<ShareLink>(const JsonValue& value);
template <>
Result<Links> decode<Links>(const JsonValue& value);
template <>
Result<NewShare> decode<NewShare>(const JsonValue& value);
template <>
Result<Storage> decode<Storage>(const JsonValue& value);
template <>
Result<SpaceInfo> decode<SpaceInfo>(const JsonValue& value);
template <>
Result<ShareOptions> decode<ShareOptions>(const JsonValue& value);
template <>
Result<AnyJson> decode<AnyJson>(const JsonValue& value);

// parse_json_strict, then decode.
template <class T>
Result<T> decode_body(std::string_view body) {
    auto tree = parse_json_strict(body);
    if (!tree) return std::move(tree).error();
    return decode<T>(*tree);
}

// The records as the page receives them: declaration order, absent values as null.
nlohmann::ordered_json to_json(const Processing& r);
nlohmann::ordered_json to_json(const Device& r);
nlohmann::ordered_json to_json(const GuideCard& r);
nlohmann::ordered_json to_json(const Guide& r);
nlohmann::ordered_json to_json(const ShareLink& r);
nlohmann::ordered_json to_json(const NewShare& r);
nlohmann::ordered_json to_json(const Storage& r);
nlohmann::ordered_json to_json(const SpaceInfo& r);
nlohmann::ordered_json to_json(const ShareOptions& r);

template <class T>
nlohmann::ordered_json to_json(const std::vector<T>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : list) out.push_back(to_json(item));
    return out;
}

}  // namespace homvale::cloud
