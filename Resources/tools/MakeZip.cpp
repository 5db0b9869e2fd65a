// Build-time tool: packs a folder into a zip archive whose bytes depend only
// on the names and contents of the files, so the digest recorded next to the
// archive stays the same from build to build.  Entries are sorted, carry one
// fixed time stamp and fixed permissions, and symbolic links are refused
// (the app's extractor refuses them in projects).  With --keep-internal-links
// (for a real SDK, whose headers and stubs link to one another) links that
// resolve inside the folder are stored as links; others are still refused.
//
// usage: fw_makezip [--keep-internal-links] <output.zip> <folder>
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const bool keepLinks = argc == 4 && std::string(argv[1]) == "--keep-internal-links";
  if (argc != 3 && !keepLinks) {
    std::fprintf(stderr, "usage: %s [--keep-internal-links] <output.zip> <folder>\n", argv[0]);
    return 64;
  }
  const fs::path out = argv[keepLinks ? 2 : 1];
  const fs::path root = argv[keepLinks ? 3 : 2];
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  if (!fs::is_directory(root, ec)) {
    std::fprintf(stderr, "fw_makezip: %s is not a folder\n", root.c_str());
    return 66;
  }
  struct Item {
    std::string name;
    bool dir;
    fs::path path;
    std::string link;  // target of a kept link
  };
  std::vector<Item> items;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto& e = *it;
    std::string rel = e.path().lexically_relative(root).generic_string();
    if (e.is_symlink()) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(e.path(), lec);
      const fs::path real = fs::canonical(e.path(), lec);
      const std::string inner = real.lexically_relative(realRoot).generic_string();
      const bool inside = !lec && !target.is_absolute() && !inner.empty() && inner != ".." && inner.rfind("../", 0) != 0;
      if (!keepLinks || !inside) {
        std::fprintf(stderr, "fw_makezip: refusing symbolic link %s\n", rel.c_str());
        return 65;
      }
      items.push_back({rel, false, e.path(), target.generic_string()});
      continue;
    }
    if (e.is_directory()) {
      items.push_back({rel + "/", true, e.path(), {}});
    } else if (e.is_regular_file()) {
      items.push_back({rel, false, e.path(), {}});
    } else {
      std::fprintf(stderr, "fw_makezip: refusing special file %s\n", rel.c_str());
      return 65;
    }
  }
  if (ec) {
    std::fprintf(stderr, "fw_makezip: cannot list %s: %s\n", root.c_str(), ec.message().c_str());
    return 74;
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  const fs::path tmp = out.string() + ".tmp";
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  if (archive_write_open_filename(a, tmp.c_str()) != ARCHIVE_OK) {
    std::fprintf(stderr, "fw_makezip: %s\n", archive_error_string(a));
    archive_write_free(a);
    return 73;
  }
  constexpr time_t kStamp = 1672531200;  // 2023-01-01 00:00:00 UTC
  int rc = 0;
  for (const auto& item : items) {
    std::string data;
    if (!item.dir && item.link.empty()) {
      std::ifstream f(item.path, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      if (!f.good() && !f.eof()) {
        std::fprintf(stderr, "fw_makezip: cannot read %s\n", item.path.c_str());
        rc = 74;
        break;
      }
    }
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, item.dir ? AE_IFDIR : !item.link.empty() ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(e, item.dir || !item.link.empty() ? 0755 : 0644);
    if (!item.link.empty()) archive_entry_set_symlink(e, item.link.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, kStamp, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0)) {
      std::fprintf(stderr, "fw_makezip: %s: %s\n", item.name.c_str(), archive_error_string(a));
      rc = 74;
    }
    archive_entry_free(e);
    if (rc) break;
  }
  if (archive_write_close(a) != ARCHIVE_OK && !rc) {
    std::fprintf(stderr, "fw_makezip: %s\n", archive_error_string(a));
    rc = 74;
  }
  archive_write_free(a);
  if (rc) {
    fs::remove(tmp, ec);
    return rc;
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::fprintf(stderr, "fw_makezip: cannot move %s into place: %s\n", out.c_str(), ec.message().c_str());
    return 73;
  }
  return 0;
}
