// Granted preview files in the real window: they display when the page frames them, but a
// script inside one never runs, and no frame but the page's main one reaches the commands.
// They are answered with the type of their extension, as a stream read beside the window.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace homvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DrivenProgram;

// A one-page PDF with its cross-reference table.
std::string tiny_pdf() {
    const std::string content = "BT /F1 24 Tf 20 100 Td (Bonjour) Tj ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto o : offsets) {
        std::string n = std::to_string(o);
        pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// An SVG whose script, if it ever ran, would call the channel and report to the page.
constexpr const char* kHostileSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">
<rect width="40" height="40" fill="teal"/>
<script>
top.postMessage('ran', '*');
try {
  window.webkit.messageHandlers.homvale.postMessage(JSON.stringify({cmd: 'get_session', args: {}}))
    .then(r => top.postMessage('answer ' + r, '*'), e => top.postMessage('rejected ' + e, '*'));
} catch (e) { top.postMessage('threw ' + e, '*'); }
</script></svg>)";

class AssetPreview : public ::testing::Test {
protected:
    void SetUp() override {
        sync = home.path() / "Coffre";
        testing::write_file(sync / "piege.svg", kHostileSvg);
        testing::write_file(sync / "facture.pdf", tiny_pdf());
        fs::copy_file(fs::path(HOMVALE_SOURCE_DIR) / "config/icons/32x32.png", sync / "logo.png");
        json settings = json::parse(testing::read_file(fs::path(HOMVALE_TESTS_DIR) / "data/settings_default.json"));
        settings["syncRoot"] = sync.string();
        settings["syncZone"] = "/Zone";
        testing::write_file(home.path() / ".config/com.homvale.desktop/settings.json", settings.dump(2));
        program = std::make_unique<DrivenProgram>(home.path(), launch());
    }

    virtual DrivenProgram::Launch launch() { return {}; }

    // Grants the synced copy through preview_file and answers its asset: address.
    std::string granted(const std::string& name) {
        auto reply = program->invoke("preview_file", {{"path", "/Zone/" + name}});
        EXPECT_EQ(reply["ok"]["kind"], "ready") << reply;
        EXPECT_EQ(reply["ok"]["path"], (sync / name).string());
        return program->execute("return 'asset://localhost/' + encodeURIComponent(arguments[0])", json::array({reply["ok"]["path"]}))
            .get<std::string>();
    }

    testing::TempDir home{"homvale-e2e"};
    fs::path sync;
    std::unique_ptr<DrivenProgram> program;
};

TEST_F(AssetPreview, GrantedFilesDisplayInFramesButTheirScriptsNeverRun) {
    const std::string svg = granted("piege.svg"), pdf = granted("facture.pdf"), png = granted("logo.png");

    // Images load as images.
    auto sizes = program->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const load = src => new Promise(ok => { const i = new Image(); i.onload = () => ok(i.naturalWidth);
                                                  i.onerror = () => ok(-1); i.src = src;
                                                  setTimeout(() => ok('timeout'), 8000); });
        Promise.all([load(arguments[0]), load(arguments[1])]).then(done);
    )", json::array({png, svg}));
    EXPECT_EQ(sizes, json({32, 40}));

    // The SVG framed both ways: it loads, and nothing of its script speaks.
    auto framed = program->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const heard = [];
        window.addEventListener('message', e => heard.push(String(e.data)));
        const frame = (tag, attr, src) => new Promise(ok => {
            const f = document.createElement(tag);
            f.onload = () => ok(tag + ' loaded'); f.onerror = () => ok(tag + ' failed');
            f[attr] = src; f.width = 200; f.height = 200; document.body.append(f);
            setTimeout(() => ok(tag + ' timeout'), 8000);
        });
        Promise.all([frame('object', 'data', arguments[0]), frame('iframe', 'src', arguments[0])])
            .then(loaded => setTimeout(() => done({loaded, heard}), 1500));
    )", json::array({svg}));
    EXPECT_EQ(framed["loaded"], json({"object loaded", "iframe loaded"})) << framed;
    EXPECT_EQ(framed["heard"], json::array()) << framed;

    // The PDF framed: the engine's viewer, in a frame inside the PDF's, renders its page.
    program->execute("const f = document.createElement('iframe'); f.id = 'pdf'; f.src = arguments[0];"
                     "f.width = 400; f.height = 400; document.body.append(f);",
                     json::array({pdf}));
    std::string rendered;
    for (int i = 0; i < 100 && rendered.find("Bonjour") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        program->command("POST", "/frame", {{"id", nullptr}});
        program->command("POST", "/frame", {{"id", program->command("POST", "/element", {{"using", "css selector"}, {"value", "#pdf"}})}});
        auto viewer = program->execute("return document.querySelector('iframe') ? document.querySelector('iframe').src : ''");
        if (viewer == "") continue;
        program->command("POST", "/frame", {{"id", program->command("POST", "/element", {{"using", "css selector"}, {"value", "iframe"}})}});
        rendered = program->execute("return document.querySelectorAll('.page').length + ' ' + document.body.innerText")
                       .get<std::string>();
    }
    program->command("POST", "/frame", {{"id", nullptr}});
    EXPECT_EQ(rendered.substr(0, 2), "1 ") << rendered;
    EXPECT_NE(rendered.find("Bonjour"), std::string::npos) << rendered;
}

TEST_F(AssetPreview, OnlyThePagesMainFrameReachesTheCommands) {
    EXPECT_TRUE(program->invoke("get_session").contains("ok"));
    // A frame of the page's own origin still is not the main frame.
    auto loaded = program->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const f = document.createElement('iframe'); f.id = 'inner'; f.src = '/autre';
        f.onload = () => done('loaded'); document.body.append(f);
    )");
    ASSERT_EQ(loaded, "loaded");
    auto inner = program->command("POST", "/element", {{"using", "css selector"}, {"value", "#inner"}});
    program->command("POST", "/frame", {{"id", inner}});
    auto from_frame = program->invoke("get_session");
    program->command("POST", "/frame/parent");
    EXPECT_EQ(from_frame, json({{"err", "Command get_session not allowed by ACL"}})) << from_frame;
    EXPECT_TRUE(program->invoke("get_session").contains("ok"));
}

TEST_F(AssetPreview, TypeFollowsTheExtensionWhateverItsCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"SCAN.PDF", "application/pdf"}, {"IMG_0001.JPG", "image/jpeg"}, {"plan.bmp", "image/bmp"},
        {"PLAN2.BMP", "image/bmp"},      {"photo.avif", "image/avif"},   {"photo2.AVIF", "image/avif"},
        {"Logo.Png", "image/png"},
    };
    for (auto [name, type] : cases) {
        testing::write_file(sync / name, std::string(64, 'x'));
        const std::string url = granted(name);
        auto got = program->execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(r => done([r.status, r.headers.get('content-type')]), e => done(String(e)));",
            json::array({url}));
        EXPECT_EQ(got, json({200, type})) << name;
    }
}

// Bytes that tell one offset from another, so that a body out of order or cut shows.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + (i >> 12)) & 0xff);
    return out;
}

// The page's digest of a body (its length and a running sum), the same as pattern_digest's.
constexpr const char* kDigestScript = R"(
    const digest = bytes => { let sum = 0; for (let i = 0; i < bytes.length; ++i) sum = (sum * 31 + bytes[i]) % 1000003;
                              return [bytes.length, sum]; };)";

json pattern_digest(const std::string& bytes) {
    long long sum = 0;
    for (unsigned char c : bytes) sum = (sum * 31 + c) % 1000003;
    return json::array({bytes.size(), sum});
}

// Reads of some files of the sync folder fail or wait part-way, through a preloaded library.
class AssetStream : public AssetPreview {
protected:
    DrivenProgram::Launch launch() override {
        DrivenProgram::Launch l;
        l.env = {std::string("LD_PRELOAD=") + HOMVALE_READ_FAULT_LIBRARY,
                 "HOMVALE_READ_FAULT=lent.pdf@262144:gate,coupe.png@1048576:eio,court.png@262144:gate"};
        return l;
    }
};

TEST_F(AssetStream, ALargeFileIsStreamedWhileTheWindowGoesOnAnswering) {
    const std::string body = pattern(6 << 20);
    testing::write_file(sync / "lent.pdf", body);
    testing::write_file(sync / "lent.pdf.gate", "");
    const std::string url = granted("lent.pdf");
    program->execute(std::string(kDigestScript) +
                         "window.__head = null;"
                         "window.__body = fetch(arguments[0]).then(r => { window.__head = [r.status, r.headers.get('content-type')];"
                         "  return r.arrayBuffer(); }).then(b => digest(new Uint8Array(b)), e => 'failed ' + e);",
                     json::array({url}));
    // The file's reading is held a quarter of the way in: the answer has begun, and the window
    // still serves the page's commands.
    json head;
    for (int i = 0; i < 200 && (head = program->execute("return window.__head")).is_null(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(head, json({200, "application/pdf"}));
    EXPECT_TRUE(program->invoke("get_session").contains("ok"));
    std::filesystem::remove(sync / "lent.pdf.gate");
    EXPECT_EQ(program->execute_async("window.__body.then(arguments[arguments.length - 1])"), pattern_digest(body));
}

TEST_F(AssetStream, AReadFailureMidFileEndsTheAnswerWithAnError) {
    // A disk error a megabyte in, and a file cut short while it is read.
    testing::write_file(sync / "coupe.png", pattern(3 << 20));
    testing::write_file(sync / "court.png", pattern(1 << 20));
    testing::write_file(sync / "court.png.gate", "");
    const std::string coupe = granted("coupe.png"), court = granted("court.png");
    program->execute(std::string(kDigestScript) +
                         "window.__began = false;"
                         "window.__read = src => fetch(src).then(r => (window.__began = true, r.arrayBuffer().then("
                         "  b => 'whole ' + r.status + ' ' + b.byteLength, e => 'cut ' + r.status + ' ' + e.name)),"
                         "  e => 'refused ' + e.name);"
                         "window.__court = window.__read(arguments[0]);",
                     json::array({court}));
    // Cut once the answer has begun, its reading held at the gate, however late that comes.
    for (int i = 0; i < 600 && program->execute("return window.__began") != json(true); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(program->execute("return window.__began"), json(true));
    std::filesystem::resize_file(sync / "court.png", 300000);
    std::filesystem::remove(sync / "court.png.gate");
    auto cut_short = program->execute_async("window.__court.then(arguments[arguments.length - 1])");
    auto failing = program->execute_async("window.__read(arguments[0]).then(arguments[arguments.length - 1])",
                                          json::array({coupe}));
    for (const json& got : {cut_short, failing}) {
        ASSERT_TRUE(got.is_string()) << got;
        EXPECT_EQ(got.get<std::string>().rfind("whole", 0), std::string::npos) << got;
        EXPECT_NE(got.get<std::string>().find("Error"), std::string::npos) << got;
    }
    // The window goes on: the same file, readable again, is served whole.
    testing::write_file(sync / "court.png", pattern(1 << 20));
    auto again = program->execute_async("window.__read(arguments[0]).then(arguments[arguments.length - 1])",
                                        json::array({court}));
    EXPECT_EQ(again, "whole 200 1048576");
}

}  // namespace
}  // namespace homvale
