// Build step: turns the pages' build output into the table compiled into the program.
// Every file becomes one brotli stream (identical files share one stream); every script
// file and every inline script of an HTML document gets its content-security hash.
//
//   make_pages <pages folder> <out folder>
// writes <out>/pages_blob.bin (the streams, back to back) and <out>/pages_table.cpp.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

static std::string sha256_raw(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

static std::string policy_hash(const std::string& bytes) {
  std::string d = sha256_raw(bytes);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(out), n) + "'";
}

static std::string compress(const std::string& bytes) {
  size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
  if (cap == 0) cap = bytes.size() + 1024;
  std::string out(cap, '\0');
  size_t n = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "make_pages: brotli failed\n";
    std::exit(1);
  }
  out.resize(n);
  return out;
}

static std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of every <script> element without a src attribute, in document order.
static std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  size_t pos = 0;
  for (;;) {
    size_t open = low.find("<script", pos);
    if (open == std::string::npos) break;
    size_t after = open + 7;
    if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) && low[after] != '>' &&
        low[after] != '/') {
      pos = after;
      continue;
    }
    size_t gt = low.find('>', after);
    if (gt == std::string::npos) break;
    // Attribute names of the opening tag.
    bool has_src = false;
    std::string tag = low.substr(after, gt - after);
    for (size_t i = 0; i < tag.size();) {
      while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) || tag[i] == '/')) ++i;
      size_t s = i;
      while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '=' && tag[i] != '/')
        ++i;
      std::string name = tag.substr(s, i - s);
      if (name == "src") has_src = true;
      while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
      if (i < tag.size() && tag[i] == '=') {
        ++i;
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
          char q = tag[i++];
          while (i < tag.size() && tag[i] != q) ++i;
          ++i;
        } else {
          while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        }
      }
      if (s == i) ++i;
    }
    size_t close = low.find("</script", gt + 1);
    if (close == std::string::npos) break;
    if (!has_src) out.push_back(html.substr(gt + 1, close - gt - 1));
    pos = close + 8;
  }
  return out;
}

static std::string c_string(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_pages <pages folder> <out folder>\n";
    return 2;
  }
  fs::path src = argv[1], out = argv[2];
  fs::create_directories(out);

  std::map<std::string, fs::path> files;  // key -> file, sorted by key
  for (auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), src).generic_string();
    files["/" + rel] = e.path();
  }
  if (!files.contains("/index.html")) {
    std::cerr << "make_pages: " << src << " has no index.html\n";
    return 1;
  }

  std::string blob;
  std::map<std::string, std::pair<size_t, size_t>> by_digest;  // identical bytes share a stream
  struct Row {
    std::string key;
    size_t offset, size;
  };
  std::vector<Row> rows;
  std::vector<std::string> shared;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;

  for (auto& [key, path] : files) {
    std::string bytes = read_all(path);
    std::string digest = sha256_raw(bytes);
    auto it = by_digest.find(digest);
    if (it == by_digest.end()) {
      std::string c = compress(bytes);
      it = by_digest.emplace(digest, std::make_pair(blob.size(), c.size())).first;
      blob += c;
    }
    rows.push_back({key, it->second.first, it->second.second});
    if (key.ends_with(".js")) shared.push_back(policy_hash(bytes));
    if (key.ends_with(".html")) {
      std::vector<std::string> hs;
      for (auto& s : inline_scripts(bytes)) hs.push_back(policy_hash(s));
      pages.emplace_back(key, std::move(hs));
    }
  }
  std::sort(shared.begin(), shared.end());

  {
    std::ofstream b(out / "pages_blob.bin.tmp", std::ios::binary);
    b.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  }
  fs::rename(out / "pages_blob.bin.tmp", out / "pages_blob.bin");

  std::ostringstream c;
  c << "// Generated by tools/pages/make_pages from " << c_string(src.generic_string()).substr(0) << ". Do not edit.\n"
    << "#include \"shell/pages.hpp\"\n\n"
    << "__asm__(\".section .rodata\\n.balign 16\\n.global tessoray_pages_blob\\ntessoray_pages_blob:\\n"
    << ".incbin \\\"" << fs::absolute(out / "pages_blob.bin").generic_string() << "\\\"\\n"
    << ".global tessoray_pages_blob_end\\ntessoray_pages_blob_end:\\n.byte 0\\n.previous\\n\");\n"
    << "extern \"C\" const char tessoray_pages_blob[];\nextern \"C\" const char tessoray_pages_blob_end[];\n\n"
    << "namespace tessoray::shell::detail {\nnamespace {\n"
    << "const RawPageEntry kEntries[] = {\n";
  for (auto& r : rows) c << "  {" << c_string(r.key) << ", " << r.offset << "u, " << r.size << "u},\n";
  c << "};\nconst char* const kShared[] = {\n";
  for (auto& h : shared) c << "  " << c_string(h) << ",\n";
  if (shared.empty()) c << "  nullptr,\n";
  c << "};\n";
  int n = 0;
  for (auto& [key, hs] : pages) {
    c << "const char* const kPage" << n++ << "[] = {";
    for (auto& h : hs) c << c_string(h) << ", ";
    c << "nullptr};\n";
  }
  c << "const RawPageHashes kPages[] = {\n";
  n = 0;
  for (auto& [key, hs] : pages) c << "  {" << c_string(key) << ", kPage" << n++ << ", " << hs.size() << "u},\n";
  c << "};\n}  // namespace\n\n"
    << "RawPageTable embedded_raw_pages() {\n"
    << "  return {kEntries, " << rows.size() << "u, std::string_view(tessoray_pages_blob, "
    << "static_cast<std::size_t>(tessoray_pages_blob_end - tessoray_pages_blob)), kShared, " << shared.size()
    << "u, kPages, " << pages.size() << "u};\n}\n\n}  // namespace tessoray::shell::detail\n";
  std::string text = c.str();
  fs::path cpp = out / "pages_table.cpp";
  if (!fs::exists(cpp) || read_all(cpp) != text) {
    std::ofstream o(out / "pages_table.cpp.tmp", std::ios::binary);
    o << text;
    o.close();
    fs::rename(out / "pages_table.cpp.tmp", cpp);
  }
  std::cout << "pages: " << rows.size() << " files, " << by_digest.size() << " streams, " << blob.size()
            << " compressed bytes\n";
  return 0;
}
