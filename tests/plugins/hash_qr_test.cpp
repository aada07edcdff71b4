// crypto and qr from a running plugin: digests against the published test vectors, Base64
// in both alphabets, random identifiers, and QR codes read back from rendered pictures by a
// real decoder, byte for byte.
#include <openssl/evp.h>
#include <qrencode.h>

#include <cstdio>

#include "harness.hpp"
#include "plugins/api/qr.hpp"
#include "util/text.hpp"

namespace tessoray::test {
namespace {

namespace fs = std::filesystem;
namespace qr = plugins::api::qr;

std::string sha256_hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {pclose(p), out};
}

class Toolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start_main("");
    ASSERT_TRUE(h.wait_loaded());
  }
  std::string raised(const std::string& call) { return h.eval("select(2, pcall(" + call + "))"); }
  PluginHarness h;
};

TEST_F(Toolkit, DigestsMatchThePublishedVectors) {
  struct Case {
    std::string lua, hex;
  } cases[] = {
      // SHA-256 (FIPS 180-4 examples).
      {"crypto.sha256('abc')", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"crypto.sha256('')", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"crypto.sha256('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq')",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"crypto.sha256(string.rep('a', 1000000))", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // A number is hashed as its text.
      {"crypto.sha256(12)", sha256_hex("12")},
      {"crypto.sha256(2.5)", sha256_hex("2.5")},
      // HMAC-SHA-256 (RFC 4231 cases 1-4, 6 and 7; 6 and 7 hash their 131-byte key first).
      {"crypto.hmac_sha256(string.rep('\\x0b', 20), 'Hi There')",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"crypto.hmac_sha256('Jefe', 'what do ya want for nothing?')",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"crypto.hmac_sha256(string.rep('\\xaa', 20), string.rep('\\xdd', 50))",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"crypto.hmac_sha256('\\1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\11\\12\\13\\14\\15\\16\\17\\18\\19\\20\\21\\22\\23\\24\\25', "
       "string.rep('\\xcd', 50))",
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"crypto.hmac_sha256(string.rep('\\xaa', 131), 'Test Using Larger Than Block-Size Key - Hash Key First')",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"crypto.hmac_sha256(string.rep('\\xaa', 131), 'This is a test using a larger than block-size key and a larger "
       "than block-size data. The key needs to be hashed before being used by the HMAC algorithm.')",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty key is a key of no bytes, not a missing one.
      {"crypto.hmac_sha256('', '')", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (auto& c : cases) EXPECT_EQ(h.eval(c.lua), c.hex) << c.lua;
  for (auto call : {"crypto.sha256, {}", "crypto.sha256", "crypto.hmac_sha256, 'k', true", "crypto.base64_encode, print"})
    EXPECT_NE(raised(call).find("expected string or number"), std::string::npos) << call << ": " << raised(call);
}

TEST_F(Toolkit, Base64TakesBothAlphabetsAndGivesNilForAnythingElse) {
  // Bytes that are not UTF-8 survive the round trip.
  EXPECT_EQ(h.eval("crypto.base64_encode('\\xff\\xfe\\0a')"), "//4AYQ==");
  EXPECT_EQ(h.eval("crypto.base64_decode(crypto.base64_encode('\\xff\\xfe\\0a')) == '\\xff\\xfe\\0a'"), "true");
  EXPECT_EQ(h.eval("crypto.base64_encode('')"), "");
  EXPECT_EQ(h.eval("crypto.base64_encode(255)"), "MjU1");
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: nil
  } cases[] = {
      {"aGVsbG8=", "hello"},
      {" \\t aGVsbG8=\\r\\n", "hello"},
      {"\\u{3000}aGVsbG8=\\u{2003}", "hello"},  // Unicode white space too
      {"aGVsbG8", "hello"},                     // no padding and no + or /: the URL-safe reading
      {"+/8=", "\xfb\xff"},
      {"-_8", "\xfb\xff"},
      {"-_8=", "\xfb\xff"},  // URL-safe still carrying its padding
      {"-_8==", "\xfb\xff"},
      {"", ""},
      {"+/8", std::nullopt},  // standard text without its padding
      {"aGVsbG8=x", std::nullopt},
      {"aGV sbG8=", std::nullopt},
      {"a", std::nullopt},
      {"!!!!", std::nullopt},
      {"aGVs\\nbG8=", std::nullopt},  // a line end inside
  };
  for (auto& c : cases) {
    std::string lua = "crypto.base64_decode('" + c.text + "')";
    if (c.bytes) EXPECT_EQ(h.eval("(" + lua + ") == '" + [&] {
                   std::string esc;
                   for (unsigned char ch : *c.bytes) {
                     char buf[8];
                     std::snprintf(buf, sizeof buf, "\\%u", ch);
                     esc += buf;
                   }
                   return esc;
                 }() + "'"),
                   "true")
          << c.text;
    else EXPECT_EQ(h.eval("tostring(" + lua + ")"), "nil") << c.text;
  }
}

TEST_F(Toolkit, UuidsAreRandomVersionFour) {
  h.eval("ids = {} for i = 1, 200 do ids[i] = crypto.uuid() end");
  EXPECT_EQ(h.eval("local seen, bad = {}, 0 for _, id in ipairs(ids) do "
                   "if not id:match('^%x%x%x%x%x%x%x%x%-%x%x%x%x%-4%x%x%x%-[89ab]%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$') "
                   "or id:lower() ~= id then bad = bad + 1 end seen[id] = true end "
                   "local n = 0 for _ in pairs(seen) do n = n + 1 end return n .. ' ' .. bad"),
            "200 0");
}

// ---- QR codes ----

std::string mode_name(qr::Mode m) {
  switch (m) {
    case qr::Mode::Numeric: return "N";
    case qr::Mode::Alphanumeric: return "A";
    case qr::Mode::Byte: return "B";
  }
  return "?";
}

std::string modes_of(std::string_view text) {
  auto s = qr::split(text);
  if (!s) return s.error();
  std::string out;
  for (auto& seg : s->segments) out += mode_name(seg.mode) + std::to_string(seg.bytes.size());
  return out;
}

TEST(QrSplit, ChoosesTheCheapestSegmentsAndNeverKanji) {
  struct Case {
    std::string text, modes;
  } cases[] = {
      {"0123456789", "N10"},
      {"HELLO WORLD", "A11"},
      {"hello", "B5"},
      {"a1", "B2"},  // a digit alone is cheaper inside the byte segment
      {"HTTPS://EXAMPLE.COM/A", "A21"},
      {"ticket 12345678901234567890", "B7N20"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabc", "A26B3"},
      // Japanese text: every byte of it pairs up into Shift JIS's kanji ranges, and still it
      // is one byte segment.
      {"こんにちは世界、日本語のテキスト", "B48"},
      {"注文番号 1234567890123456", "B13N16"},
      {"नमस्ते दुनिया", "B37"},
  };
  for (auto& c : cases) EXPECT_EQ(modes_of(c.text), c.modes) << c.text;
  // The segments hold the text, in order.
  auto s = qr::split("注文番号 1234567890123456");
  ASSERT_TRUE(s);
  std::string joined;
  for (auto& seg : s->segments) joined += seg.bytes;
  EXPECT_EQ(joined, "注文番号 1234567890123456");
}

TEST(QrSplit, VersionsAgreeWithTheEncoderAtEveryBoundary) {
  // Byte mode's capacity at level M from version 1 to 40, and one byte more.
  for (int n : {1, 14, 15, 26, 27, 213, 214, 1000, 1273, 1274, 2331}) {
    std::string bytes(static_cast<std::size_t>(n), 'x');
    auto s = qr::split(bytes);
    ASSERT_TRUE(s) << n;
    QRcode* code = QRcode_encodeData(n, reinterpret_cast<const unsigned char*>(bytes.data()), 0, QR_ECLEVEL_M);
    ASSERT_NE(code, nullptr) << n;
    EXPECT_EQ(s->version, code->version) << n;
    QRcode_free(code);
  }
  EXPECT_EQ(qr::split(std::string(2332, 'x')).error(), "that is too long for a QR code");
  // Mixed text: the picture's version is the one chosen.
  auto pic = qr::draw(std::string(500, '7') + std::string(300, 'Q') + std::string(200, 'q'), 256, "#000000", "#ffffff");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->version, qr::split(std::string(500, '7') + std::string(300, 'Q') + std::string(200, 'q'))->version);
  EXPECT_EQ(pic->modules, 17 + 4 * pic->version);
}

// Renders the picture and reads it back with a real decoder: the exact bytes, or zbar's text.
std::string read_back(const qr::Picture& pic, const fs::path& dir, bool binary) {
  write_text(dir / "code.svg", pic.svg);
  auto [rc, out] = run("rsvg-convert -o '" + (dir / "code.png").string() + "' '" + (dir / "code.svg").string() + "' 2>&1");
  EXPECT_EQ(rc, 0) << out;
  auto [zrc, text] = run(std::string("zbarimg -q --raw ") + (binary ? "-Sbinary " : "") + "'" +
                         (dir / "code.png").string() + "'");
  EXPECT_EQ(zrc, 0);
  if (!binary && text.ends_with("\n")) text.pop_back();
  return text;
}

TEST(QrPicture, ReadsBackByteForByte) {
  TempDir dir;
  const std::string texts[] = {
      "https://example.com/tip?ref=stream",
      "こんにちは世界、日本語のテキスト",
      "注文番号 1234567890123456",
      "नमस्ते दुनिया, धन्यवाद",
      std::string("nul\0byte", 8),
      std::string(770, 'z') + "ü",
  };
  for (auto& t : texts) {
    auto pic = qr::draw(t, 256, "#000000", "#ffffff");
    ASSERT_TRUE(pic) << t;
    EXPECT_EQ(read_back(*pic, dir.path(), true), t) << t;
  }
  // Hindi also reads back as text; colours of the caller's choice still read.
  auto hindi = qr::draw("नमस्ते दुनिया", 300, "#1A237E", "#FFF8E1");
  ASSERT_TRUE(hindi);
  EXPECT_EQ(read_back(*hindi, dir.path(), false), "नमस्ते दुनिया");
}

TEST_F(Toolkit, QrMakeDrawsTheAskedSizeAndRefusesWhatItCannot) {
  // The address is the Base64 of the picture drawn for the text.
  auto expect_picture = [&](const std::string& lua, const std::string& text, int size, const std::string& color,
                            const std::string& background) {
    auto pic = qr::draw(text, size, color, background);
    ASSERT_TRUE(pic);
    EXPECT_EQ(h.eval("crypto.sha256(" + lua + ")"),
              sha256_hex("data:image/svg+xml;base64," + util::base64_encode(pic->svg)))
        << lua;
    return;
  };
  expect_picture("qr.make('A')", "A", 256, "#000000", "#ffffff");
  expect_picture("qr.make('A', {size = 10})", "A", 64, "#000000", "#ffffff");
  expect_picture("qr.make('A', {size = 5000})", "A", 1024, "#000000", "#ffffff");
  expect_picture("qr.make('A', {size = 'big', color = 5, background = '#AbCdEf'})", "A", 256, "#000000", "#AbCdEf");
  expect_picture("qr.make(12345, {color = '#ff0000'})", "12345", 256, "#ff0000", "#ffffff");

  // Version 1 at the default size: 29 modules of 9 pixels.
  auto pic = qr::draw("A", 256, "#000000", "#ffffff");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->modules, 21);
  EXPECT_EQ(pic->module_px, 9);
  EXPECT_TRUE(pic->svg.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?>")) << pic->svg.substr(0, 80);
  for (auto part : {"width=\"261\" height=\"261\" viewBox=\"0 0 261 261\" shape-rendering=\"crispEdges\"",
                    "<rect x=\"0\" y=\"0\" width=\"261\" height=\"261\" fill=\"#ffffff\"/>",
                    "<path fill=\"#000000\" d=\"M36 36h9v9H36V36M45 36h9v9H45V36", "\"/></svg>"})
    EXPECT_NE(pic->svg.find(part), std::string::npos) << part;
  EXPECT_EQ(qr::draw("A", 64, "#000000", "#ffffff")->module_px, 3);
  EXPECT_EQ(qr::draw("A", 1024, "#000000", "#ffffff")->module_px, 36);

  struct Case {
    std::string call, message;
  } cases[] = {
      {"qr.make, ''", "a QR code holds 1 to 1000 characters"},
      {"qr.make, string.rep('x', 1001)", "a QR code holds 1 to 1000 characters"},
      {"qr.make, string.rep('\\u{1F600}', 1000)", "that is too long for a QR code"},
      {"qr.make, 'x', {color = '#fff'}", "QR colours are \"#rrggbb\""},
      {"qr.make, 'x', {color = 'red'}", "QR colours are \"#rrggbb\""},
      {"qr.make, 'x', {background = '#ffffff00'}", "QR colours are \"#rrggbb\""},
      {"qr.make, 'x', {background = '#gggggg'}", "QR colours are \"#rrggbb\""},
  };
  for (auto& c : cases) EXPECT_EQ(raised(c.call), c.message) << c.call;
  // 1000 characters of three bytes each fit; a thousand ASCII characters too.
  EXPECT_EQ(h.eval("#qr.make(string.rep('\\u{0939}', 777)) > 0"), "true");
  EXPECT_EQ(h.eval("qr.make(string.rep('x', 1000)):sub(1, 26)"), "data:image/svg+xml;base64,");
  EXPECT_TRUE(raised("qr.make, 'x', 5").starts_with("bad argument #2 to"));
}

}  // namespace
}  // namespace tessoray::test
