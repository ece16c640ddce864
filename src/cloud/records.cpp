/*
 * Decodes JsonValue trees into the service's records and writes records back out as ordered JSON.
 * Each decode<T> lists its field names and lets Fields gather their values from an object, by key
 * and with duplicates refused, or from an array, by position. It then reads each field with
 * required or optional through the Reader for that field's type. Readers check the JSON type and
 * integer range and give Protocol errors that name the field. List records decode their items with
 * decode of the item type. to_json writes the fields in the same order the decoders list them,
 * with null for absent optional values.
 */
#include "cloud/records.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace homvale::cloud {

namespace {

using Type = JsonValue::Type;

AppError bad(std::string text) { return AppError::protocol(std::move(text)); }

// Int and Uint both read as "entier", since the two differ only by sign.
std::string_view type_name(const JsonValue& v) {
    switch (v.type) {
        case Type::Null: return "null";
        case Type::Bool: return "booléen";
        case Type::Int:
        case Type::Uint: return "entier";
        case Type::Float: return "nombre décimal";
        case Type::String: return "texte";
        case Type::Array: return "tableau";
        case Type::Object: return "objet";
    }
    return "?";
}

AppError wrong_type(std::string_view field, const JsonValue& v, std::string_view wanted) {
    return bad(fmt::format("« {} » : {} attendu, {} reçu", field, wanted, type_name(v)));
}

// A record's field values, gathered from its object or array form: null for absent or null.
class Fields {
public:
    // Object form: each key is compared with every name; keys not among the names are ignored, a
    // listed name seen twice is an error, and a null value counts as present but empty. Array
    // form: exactly N items, taken in name order and all counted as present. Any other type is
    // refused. Example: names {"url","filename"} with ["a", null] give url = "a" and filename
    // present but null.
    template <std::size_t N>
    static Result<Fields> read(const JsonValue& v, const std::array<std::string_view, N>& names,
                               std::string_view record) {
        Fields f;
        f.names_.assign(names.begin(), names.end());
        // Holds pointers into `v`, so the Fields must not outlive the tree it was read from.
        f.values_.assign(N, nullptr);
        if (v.type == Type::Object) {
            std::vector<bool> seen(N, false);
            for (const auto& [key, value] : v.members) {
                for (std::size_t i = 0; i < N; ++i) {
                    if (key != names[i]) continue;
                    // Only listed names are checked for repeats; an unknown key may appear any
                    // number of times.
                    if (seen[i]) return bad(fmt::format("{} : clé « {} » en double", record, key));
                    seen[i] = true;
                    f.values_[i] = value.is_null() ? nullptr : &value;
                }
            }
            for (std::size_t i = 0; i < N; ++i) f.present_.push_back(seen[i]);
            return f;
        }
        if (v.type == Type::Array) {
            // An array must have exactly one item per name; a trailing optional field cannot be
            // left off.
            if (v.items.size() != N) {
                return bad(fmt::format("{} : tableau de {} éléments, {} attendus", record, v.items.size(), N));
            }
            for (std::size_t i = 0; i < N; ++i) {
                f.values_[i] = v.items[i].is_null() ? nullptr : &v.items[i];
                f.present_.push_back(true);
            }
            return f;
        }
        return bad(fmt::format("{} : objet attendu, {} reçu", record, type_name(v)));
    }

    // Required: present and not null.
    Result<const JsonValue*> required(std::size_t i) const {
        // Tells a missing key apart from null. In array form every field is present, so only the
        // null message can arise there.
        if (!present_[i]) return bad(fmt::format("champ manquant « {} »", names_[i]));
        if (values_[i] == nullptr) return bad(fmt::format("« {} » : valeur null refusée", names_[i]));
        return values_[i];
    }
    // Null both for an absent key and for null; optional fields do not tell the two apart.
    const JsonValue* optional(std::size_t i) const { return values_[i]; }
    std::string_view name(std::size_t i) const { return names_[i]; }

private:
    std::vector<std::string_view> names_;
    std::vector<const JsonValue*> values_;
    std::vector<bool> present_;
};

// One reader per field type.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    // Only a JSON string is accepted; a number or boolean is never turned into text.
    static Result<std::string> read(const JsonValue& v, std::string_view field) {
        if (v.type != Type::String) return wrong_type(field, v, "texte");
        return v.text;
    }
};

template <>
struct Reader<bool> {
    static Result<bool> read(const JsonValue& v, std::string_view field) {
        if (v.type != Type::Bool) return wrong_type(field, v, "booléen");
        return v.boolean;
    }
};

// An Int is negative and always fits. A Uint fits only up to 2^63−1, so 9223372036854775808 is
// refused as out of range.
template <>
struct Reader<std::int64_t> {
    static Result<std::int64_t> read(const JsonValue& v, std::string_view field) {
        if (v.type == Type::Int) return v.int_value;
        if (v.type == Type::Uint) {
            if (v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return bad(fmt::format("« {} » : entier hors limites", field));
            }
            return static_cast<std::int64_t>(v.uint_value);
        }
        return wrong_type(field, v, "entier");
    }
};

template <class U>
struct UnsignedReader {
    // A negative integer is refused before the range check, and a decimal such as 3.0 is refused
    // as Float. For uint32_t, 4294967296 is above the maximum and fails.
    static Result<U> read(const JsonValue& v, std::string_view field) {
        if (v.type == Type::Int) return bad(fmt::format("« {} » : entier négatif refusé", field));
        if (v.type != Type::Uint) return wrong_type(field, v, "entier");
        if (v.uint_value > std::numeric_limits<U>::max()) {
            return bad(fmt::format("« {} » : entier hors limites", field));
        }
        return static_cast<U>(v.uint_value);
    }
};
template <>
struct Reader<std::uint64_t> : UnsignedReader<std::uint64_t> {};
template <>
struct Reader<std::uint32_t> : UnsignedReader<std::uint32_t> {};

// Accepts a plain string, or an object with one member whose value is null, such as {"copy":
// null}, whose key is then taken as the text. The matched index is cast to E, so the enum's values
// must follow the table's order: "copy" gives index 1 and so the ShareLevel with value 1.
template <class E, std::size_t N>
Result<E> read_enum(const JsonValue& v, std::string_view field, const std::array<std::string_view, N>& texts) {
    const std::string* text = nullptr;
    if (v.type == Type::String) {
        text = &v.text;
    } else if (v.type == Type::Object && v.members.size() == 1 && v.members[0].second.is_null()) {
        text = &v.members[0].first;
    } else {
        return bad(fmt::format("« {} » : valeur d'énumération attendue, {} reçu", field, type_name(v)));
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (*text == texts[i]) return static_cast<E>(i);
    }
    return bad(fmt::format("« {} » : valeur inconnue « {} »", field, *text));
}

// The order is part of the format: index i is enum value i, both for read_enum and for
// share_scope_text and share_level_text.
constexpr std::array<std::string_view, 2> kScopeTexts{"internal", "external"};
constexpr std::array<std::string_view, 3> kLevelTexts{"read", "copy", "download"};

template <>
struct Reader<ShareScope> {
    static Result<ShareScope> read(const JsonValue& v, std::string_view field) {
        return read_enum<ShareScope>(v, field, kScopeTexts);
    }
};
template <>
struct Reader<ShareLevel> {
    static Result<ShareLevel> read(const JsonValue& v, std::string_view field) {
        return read_enum<ShareLevel>(v, field, kLevelTexts);
    }
};

template <class R>
struct Reader<std::vector<R>> {
    // Each item goes through decode<R>, so the first bad item fails the whole list, and its error
    // is returned as is, without the list's field name.
    static Result<std::vector<R>> read(const JsonValue& v, std::string_view field) {
        if (v.type != Type::Array) return wrong_type(field, v, "tableau");
        std::vector<R> out;
        out.reserve(v.items.size());
        for (const auto& item : v.items) {
            auto r = decode<R>(item);
            if (!r) return std::move(r).error();
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <class T>
Status required(const Fields& f, std::size_t i, T& out) {
    auto v = f.required(i);
    if (!v) return std::move(v).error();
    auto r = Reader<T>::read(**v, f.name(i));
    if (!r) return std::move(r).error();
    out = std::move(*r);
    return {};
}

template <class T>
Status optional(const Fields& f, std::size_t i, std::optional<T>& out) {
    const JsonValue* v = f.optional(i);
    if (v == nullptr) {
        out.reset();
        return {};
    }
    auto r = Reader<T>::read(*v, f.name(i));
    if (!r) return std::move(r).error();
    out = std::move(*r);
    return {};
}

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

}  // namespace

// The reverse of read_enum: the enum's value is the index into the same table.
std::string_view share_scope_text(ShareScope scope) { return kScopeTexts[static_cast<std::size_t>(scope)]; }
std::string_view share_level_text(ShareLevel level) { return kLevelTexts[static_cast<std::size_t>(level)]; }

template <>
Result<Processing> decode<Processing>(const JsonValue& v) {
    // The indexes passed to required and optional are positions in kNames, so the array form must
    // give id, name, bytes, stage, since in that order.
    static constexpr std::array<std::string_view, 5> kNames{"id", "name", "bytes", "stage", "since"};
    auto f = Fields::read(v, kNames, "Processing");
    if (!f) return std::move(f).error();
    Processing r;
    HV_TRY(required(*f, 0, r.id));
    HV_TRY(required(*f, 1, r.name));
    HV_TRY(required(*f, 2, r.bytes));
    HV_TRY(required(*f, 3, r.stage));
    HV_TRY(optional(*f, 4, r.since));
    return r;
}

template <>
Result<ProcessingList> decode<ProcessingList>(const JsonValue& v) {
    static constexpr std::array<std::string_view, 1> kNames{"processing"};
    auto f = Fields::read(v, kNames, "ProcessingList");
    if (!f) return std::move(f).error();
    ProcessingList r;
    HV_TRY(required(*f, 0, r.processing));
    return r;
}

template <>
Result<Device> decode<Device>(const JsonValue& v) {
    // Only id and current must be present and non-null; label and the three dates may be absent or
    // null.
    static constexpr std::array<std::string_view, 6> kNames{"id", "label", "createdAt", "lastUsedAt", "revokedAt",
                                                             "current"};
    auto f = Fields::read(v, kNames, "Device");
    if (!f) return std::move(f).error();
    Device r;
    HV_TRY(required(*f, 0, r.id));
    HV_TRY(optional(*f, 1, r.label));
    HV_TRY(optional(*f, 2, r.createdAt));
    HV_TRY(optional(*f, 3, r.lastUsedAt));
    HV_TRY(optional(*f, 4, r.revokedAt));
    HV_TRY(required(*f, 5, r.current));
    return r;
}

template <>
Result<Devices> decode<Devices>(const JsonValue& v) {
    static constexpr std::array<std::string_view, 1> kNames{"devices"};
    auto f = Fields::read(v, kNames, "Devices");
    if (!f) return std::move(f).error();
    Devices r;
    HV_TRY(required(*f, 0, r.devices));
    return r;
}

template <>
Result<GuideCard> decode<GuideCard>(const JsonValue& v) {
    static constexpr std::array<std::string_view, 4> kNames{"slug", "title", "subtitle", "category"};
    auto f = Fields::read(v, kNames, "GuideCard");
    if (!f) return std::move(f).error();
    GuideCard r;
    HV_TRY(required(*f, 0, r.slug));
    HV_TRY(required(*f, 1, r.title));
    HV_TRY(optional(*f, 2, r.subtitle));
    HV_TRY(optional(*f, 3, r.category));
    return r;
}

template <>
Result<Guides> decode<Guides>(const JsonValue& v) {
    static constexpr std::array<std::string_view, 1> kNames{"guides"};
    auto f = Fields::read(v, kNames, "Guides");
    if (!f) return std::move(f).error();
    Guides r;
    HV_TRY(required(*f, 0, r.guides));
    return r;
}

template <>
Result<Guide> decode<Guide>(const JsonValue& v) {
    static constexpr std::array<std::string_view, 4> kNames{"slug", "title", "subtitle", "content"};
    auto f = Fields::read(v, kNames, "Guide");
    if (!f) return std::move(f).error();
    Guide r;
    HV_TRY(required(*f, 0, r.slug));
    HV_TRY(required(*f, 1, r.title));
    HV_TRY(optional(*f, 2, r.subtitle));
    HV_TRY(required(*f, 3, r.content));
    return r;
}

template <>
Result<ShareLink> decode<ShareLink>(const JsonValue& v) {
    // scope and level go through read_enum, so an unknown text fails this link and, through the
    // list reader, the whole Links reply.
    static constexpr std::array<std::string_view, 10> kNames{
        "id", "url", "createdAt", "expiresAt", "lastAccessAt", "accessCount", "scope", "level", "requireEmail",
        "hasPassword"};
    auto f = Fields::read(v, kNames, "ShareLink");
    if (!f) return std::move(f).error();
    ShareLink r;
    HV_TRY(required(*f, 0, r.id));
    HV_TRY(required(*f, 1, r.url));
    HV_TRY(optional(*f, 2, r.createdAt));
    HV_TRY(optional(*f, 3, r.expiresAt));
    HV_TRY(optional(*f, 4, r.lastAccessAt));
    HV_TRY(required(*f, 5, r.accessCount));
    HV_TRY(required(*f, 6, r.scope));
    HV_TRY(required(*f, 7, r.level));
    HV_TRY(required(*f, 8, r.requireEmail));
    HV_TRY(required(*f, 9, r.hasPassword));
    return r;
}

template <>
Result<Links> decode<Links>(const JsonValue& v) {
    static constexpr std::array<std::string_view, 1> kNames{"links"};
    auto f = Fields::read(v, kNames, "Links");
    if (!f) return std::move(f).error();
    Links r;
    HV_TRY(required(*f, 0, r.links));
    return r;
}

template <>
Result<NewShare> decode<NewShare>(const JsonValue& v) {
    static constexpr std::array<std::string_view, 2> kNames{"url", "filename"};
    auto f = Fields::read(v, kNames, "NewShare");
    if (!f) return std::move(f).error();
    NewShare r;
    HV_TRY(required(*f, 0, r.url));
    HV_TRY(required(*f, 1, r.filename));
    return r;
}

template <>
Result<Storage> decode<Storage>(const JsonValue& v) {
    // usedBytes must be present and non-null; quotaBytes may be absent or null.
    static constexpr std::array<std::string_view, 2> kNames{"usedBytes", "quotaBytes"};
    auto f = Fields::read(v, kNames, "Storage");
    if (!f) return std::move(f).error();
    Storage r;
    HV_TRY(required(*f, 0, r.usedBytes));
    HV_TRY(optional(*f, 1, r.quotaBytes));
    return r;
}

template <>
Result<SpaceInfo> decode<SpaceInfo>(const JsonValue& v) {
    static constexpr std::array<std::string_view, 3> kNames{"id", "name", "kind"};
    auto f = Fields::read(v, kNames, "SpaceInfo");
    if (!f) return std::move(f).error();
    SpaceInfo r;
    HV_TRY(required(*f, 0, r.id));
    HV_TRY(optional(*f, 1, r.name));
    HV_TRY(required(*f, 2, r.kind));
    return r;
}

template <>
Result<ShareOptions> decode<ShareOptions>(const JsonValue& v) {
    // The options that body_share sends, read here with scope and level as their texts; expiryDays
    // and password may be absent or null.
    static constexpr std::array<std::string_view, 5> kNames{"scope", "level", "expiryDays", "password",
                                                             "requireEmail"};
    auto f = Fields::read(v, kNames, "ShareOptions");
    if (!f) return std::move(f).error();
    ShareOptions r;
    HV_TRY(required(*f, 0, r.scope));
    HV_TRY(required(*f, 1, r.level));
    HV_TRY(optional(*f, 2, r.expiryDays));
    HV_TRY(optional(*f, 3, r.password));
    HV_TRY(required(*f, 4, r.requireEmail));
    return r;
}

template <>
Result<AnyJson> decode<AnyJson>(const JsonValue&) {
    return AnyJson{};
}

// ordered_json keeps insertion order, so the keys come out in the same order as the decoder's
// kNames.
nlohmann::ordered_json to_json(const Processing& r) {
    return {{"id", r.id}, {"name", r.name}, {"bytes", r.bytes}, {"stage", r.stage}, {"since", opt(r.since)}};
}
nlohmann::ordered_json to_json(const Device& r) {
    return {{"id", r.id},
            {"label", opt(r.label)},
            {"createdAt", opt(r.createdAt)},
            {"lastUsedAt", opt(r.lastUsedAt)},
            {"revokedAt", opt(r.revokedAt)},
            {"current", r.current}};
}
nlohmann::ordered_json to_json(const GuideCard& r) {
    return {{"slug", r.slug}, {"title", r.title}, {"subtitle", opt(r.subtitle)}, {"category", opt(r.category)}};
}
nlohmann::ordered_json to_json(const Guide& r) {
    return {{"slug", r.slug}, {"title", r.title}, {"subtitle", opt(r.subtitle)}, {"content", r.content}};
}
// scope and level go out as the texts read_enum accepts, so a link written here decodes back to
// the same enum values.
nlohmann::ordered_json to_json(const ShareLink& r) {
    return {{"id", r.id},
            {"url", r.url},
            {"createdAt", opt(r.createdAt)},
            {"expiresAt", opt(r.expiresAt)},
            {"lastAccessAt", opt(r.lastAccessAt)},
            {"accessCount", r.accessCount},
            {"scope", share_scope_text(r.scope)},
            {"level", share_level_text(r.level)},
            {"requireEmail", r.requireEmail},
            {"hasPassword", r.hasPassword}};
}
nlohmann::ordered_json to_json(const NewShare& r) { return {{"url", r.url}, {"filename", r.filename}}; }
nlohmann::ordered_json to_json(const Storage& r) {
    return {{"usedBytes", r.usedBytes}, {"quotaBytes", opt(r.quotaBytes)}};
}
nlohmann::ordered_json to_json(const SpaceInfo& r) {
    return {{"id", r.id}, {"name", opt(r.name)}, {"kind", r.kind}};
}
// Writes the same five keys that decode<ShareOptions> reads, with null for a missing expiry or
// password.
nlohmann::ordered_json to_json(const ShareOptions& r) {
    return {{"scope", share_scope_text(r.scope)},
            {"level", share_level_text(r.level)},
            {"expiryDays", opt(r.expiryDays)},
            {"password", opt(r.password)},
            {"requireEmail", r.requireEmail}};
}

}  // namespace homvale::cloud
