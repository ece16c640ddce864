/*
 * Checks the cloud record readers and the action bodies sent to the service. decode_body<T> reads
 * a raw reply into record T and returns a result with ok() and error(); decode<T> reads from an
 * already parsed value, and to_json writes a record back. The cases pin the reading rules (object
 * or positional array form, strict number ranges, exact key and enum spelling, a nesting limit)
 * and the writing rules (records in field declaration order, action bodies in key byte order,
 * errors that never echo the reply).
 */
#include <gtest/gtest.h>

#include <functional>

#include "cloud/actions.hpp"
#include "cloud/records.hpp"

using namespace homvale::cloud;

namespace {

// Erases the record type so one table can mix cases for Links, Devices, Storage and the rest; the
// predicate keeps only whether decode_body<T> succeeded and drops the value and the error.
template <class T>
std::function<bool(std::string_view)> reads() {
    return [](std::string_view body) { return decode_body<T>(body).ok(); };
}

}  // namespace

TEST(CloudRecords, AcceptsAndRefusesByTheDecodingRules) {
    struct Case {
        const char* what;
        std::function<bool(std::string_view)> read;
        std::string body;
        bool ok;
    };
    // Object form ignores unknown keys, even repeated ones, but refuses a known key twice or in
    // another case; array form must give every field in order, so Storage's two fields take
    // "[1,null]" but not "[1]" or "[1,2,3]". Unsigned fields take plain non-negative integers up
    // to 18446744073709551615 (2^64-1); the signed field refuses 9223372036854775808 (2^63) but
    // takes -5. One bad Devices element fails the whole list, and 100000 nested arrays fail where
    // 100 pass.
    const Case cases[] = {
        {"extra key dropped", reads<Links>(), R"({"links":[],"next":"x"})", true},
        {"array form of a wrapper", reads<Links>(), "[[]]", true},
        {"missing list", reads<Links>(), "{}", false},
        {"white space around", reads<Links>(), " \n\t{\"links\":[]}\r\n ", true},
        {"trailing data", reads<Links>(), R"({"links":[]} x)", false},
        {"two documents", reads<Links>(), R"({"links":[]}{})", false},
        {"byte order mark", reads<Links>(), "\xEF\xBB\xBF{\"links\":[]}", false},
        {"empty body", reads<AnyJson>(), "", false},
        {"not JSON", reads<AnyJson>(), "ok", false},
        {"any value: null", reads<AnyJson>(), "null", true},
        {"any value: object", reads<AnyJson>(), R"({"ok":true})", true},
        {"device without current", reads<Devices>(), R"({"devices":[{"id":"d1"}]})", false},
        {"one bad element refuses all", reads<Devices>(),
         R"({"devices":[{"id":"d1","current":true},{"id":2,"current":true}]})", false},
        {"device label null", reads<Devices>(), R"({"devices":[{"id":"d1","label":null,"current":false}]})", true},
        {"storage without quota", reads<Storage>(), R"({"usedBytes":0,"quotaBytes":null})", true},
        {"negative unsigned", reads<Storage>(), R"({"usedBytes":-1})", false},
        {"integer with fraction", reads<Storage>(), R"({"usedBytes":3.0})", false},
        {"integer with exponent", reads<Storage>(), R"({"usedBytes":1e3})", false},
        {"u64 max", reads<Storage>(), R"({"usedBytes":18446744073709551615})", true},
        {"above u64", reads<Storage>(), R"({"usedBytes":18446744073709551616})", false},
        {"known key twice", reads<Storage>(), R"({"usedBytes":1,"usedBytes":2})", false},
        {"unknown key twice", reads<Storage>(), R"({"usedBytes":1,"x":1,"x":2})", true},
        {"key case matters", reads<Storage>(), R"({"UsedBytes":1})", false},
        {"array form, all fields", reads<Storage>(), "[1,null]", true},
        {"array form, too few", reads<Storage>(), "[1]", false},
        {"array form, too many", reads<Storage>(), "[1,2,3]", false},
        {"number for a record", reads<Storage>(), "1", false},
        {"i64 above range", reads<Processing>(),
         R"({"id":"p","name":"n","bytes":1,"stage":"s","since":9223372036854775808})", false},
        {"i64 negative", reads<Processing>(),
         R"({"id":"p","name":"n","bytes":1,"stage":"s","since":-5})", true},
        {"required text null", reads<SpaceInfo>(), R"({"id":null,"kind":"family"})", false},
        {"required text number", reads<SpaceInfo>(), R"({"id":1,"kind":"family"})", false},
        {"space without name", reads<SpaceInfo>(), R"({"id":"o","kind":"family"})", true},
        {"deep nesting", reads<AnyJson>(), std::string(100000, '[') + std::string(100000, ']'), false},
        {"moderate nesting", reads<AnyJson>(), std::string(100, '[') + std::string(100, ']'), true},
        {"invalid UTF-8", reads<SpaceInfo>(), "{\"id\":\"\xC3\x28\",\"kind\":\"family\"}", false},
    };
    for (const auto& c : cases) {
        // Names the row in any failure, since the body printed below can be 200000 bracket
        // characters.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.read(c.body), c.ok) << c.body;
    }
}

// An enumeration reads from a string ("download") or from an object with one key whose value is
// null ({"copy":null}); an unknown or miscased name, a non-null value, a second key, a number or
// null are each refused.
TEST(CloudRecords, EnumerationsTextOrUnitObject) {
    // The reply is valid except for the level text spliced in, so each outcome depends on that
    // value alone.
    auto link = [](const std::string& level) {
        return decode_body<ShareLink>(R"({"id":"l","url":"u","accessCount":0,"scope":"external","level":)" + level +
                                      R"(,"requireEmail":false,"hasPassword":true})");
    };
    auto copy = link(R"({"copy":null})");
    ASSERT_TRUE(copy.ok()) << copy.error().debug();
    EXPECT_EQ(copy->level, ShareLevel::Copy);
    EXPECT_EQ(copy->scope, ShareScope::External);
    EXPECT_EQ(link(R"("download")")->level, ShareLevel::Download);
    for (const char* bad : {R"("edit")", R"("Read")", R"({"copy":1})", R"({"copy":null,"read":null})", "1", "null"}) {
        EXPECT_FALSE(link(bad).ok()) << bad;
    }
}

// Object form matches keys in any order, leaves absent optionals empty and skips unknown keys with
// nested content; array form fills Device's six fields by position. Writing puts every field back
// in declaration order, nulls included.
TEST(CloudRecords, FieldsReadAndWrittenInDeclarationOrder) {
    auto d = decode_body<Devices>(
        R"({"devices":[{"current":true,"id":"d1","label":null,"createdAt":5,"extra":{"a":[1,2]}},)"
        R"(["d2","Bureau",null,7,8,false]]})");
    ASSERT_TRUE(d.ok()) << d.error().debug();
    ASSERT_EQ(d->devices.size(), 2u);
    EXPECT_EQ(d->devices[0], (Device{"d1", std::nullopt, 5, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(d->devices[1], (Device{"d2", "Bureau", std::nullopt, 7, 8, false}));
    EXPECT_EQ(to_json(d->devices).dump(),
              R"([{"id":"d1","label":null,"createdAt":5,"lastUsedAt":null,"revokedAt":null,"current":true},)"
              R"({"id":"d2","label":"Bureau","createdAt":null,"lastUsedAt":7,"revokedAt":8,"current":false}])");

    // expiryDays takes 4294967295 (2^32-1) and refuses one more, so that field holds an unsigned
    // 32-bit range.
    auto opts = decode<ShareOptions>(from_nlohmann(nlohmann::json::parse(
        R"({"requireEmail":true,"level":"copy","scope":"internal","expiryDays":4294967295})")));
    ASSERT_TRUE(opts.ok());
    EXPECT_EQ(to_json(*opts).dump(),
              R"({"scope":"internal","level":"copy","expiryDays":4294967295,"password":null,"requireEmail":true})");
    EXPECT_FALSE(decode<ShareOptions>(from_nlohmann(nlohmann::json::parse(
                     R"({"requireEmail":true,"level":"copy","scope":"internal","expiryDays":4294967296})")))
                     .ok());
}

// Action bodies are written with keys sorted bytewise, so share's options follow "path"
// alphabetically rather than in ShareOptions field order. Values pass through as given: spaces
// kept, quotes escaped as JSON needs, accented letters unescaped, and an empty password written as
// "" rather than null.
TEST(CloudActions, BodiesKeepKeysInByteOrder) {
    ShareOptions none{ShareScope::Internal, ShareLevel::Read, std::nullopt, std::nullopt, false};
    ShareOptions month{ShareScope::External, ShareLevel::Download, 30, "", true};
    const std::pair<nlohmann::json, std::string> cases[] = {
        {body_links("/"), R"({"action":"links","path":"/"})"},
        {body_space(), R"({"action":"space"})"},
        {body_processing(), R"({"action":"processing"})"},
        {body_devices(), R"({"action":"devices"})"},
        {body_guides(), R"({"action":"guides"})"},
        {body_storage(), R"({"action":"storage"})"},
        {body_revoke_device(" d 1 "), R"({"action":"revokeDevice","id":" d 1 "})"},
        {body_revoke_link("l\"1"), R"({"action":"revokeLink","id":"l\"1"})"},
        {body_guide("bien-démarrer"), R"({"action":"guide","slug":"bien-démarrer"})"},
        {body_share("/a.pdf", none),
         R"({"action":"share","expiryDays":null,"level":"read","password":null,"path":"/a.pdf","requireEmail":false,"scope":"internal"})"},
        {body_share("/a.pdf", month),
         R"({"action":"share","expiryDays":30,"level":"download","password":"","path":"/a.pdf","requireEmail":true,"scope":"external"})"},
    };
    for (const auto& [body, text] : cases) EXPECT_EQ(body_text(body), text);
    // action_label gives the string under "action", or "?" when that key is missing or not a
    // string.
    EXPECT_EQ(action_label(body_space()), "space");
    EXPECT_EQ(action_label(nlohmann::json{{"action", 3}}), "?");
    EXPECT_EQ(action_label(nlohmann::json::object()), "?");
}

// Each body fails differently (unterminated string, trailing word, bare word, missing comma), and
// the error must name a parse error without quoting any part of the reply.
TEST(CloudRecords, AReaderErrorQuotesNothingOfTheReply) {
    for (const char* body : {R"({"content":"texte-du-guide)", R"({"content":"texte-du-guide" x})",
                             R"({"content":texte-du-guide})", R"(["texte-du-guide" "x"])"}) {
        auto read = decode_body<Guide>(body);
        ASSERT_FALSE(read.ok()) << body;
        EXPECT_EQ(read.error().text().find("texte-du-guide"), std::string::npos) << read.error().text();
        EXPECT_NE(read.error().text().find("parse error"), std::string::npos) << read.error().text();
    }
}
