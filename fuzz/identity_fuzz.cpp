// The ID file and the backup names. An input is a backup file name, a newline, and the text of
// the ID file. The backup store holds a known backup and, when the name can be a file name, a
// backup of that name; the ID file is read through device_inspect as at start.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "identity/device_change.h"
#include "identity/fileopen.h"
#include "identity/judg.h"
#include "settings/settings.h"
#include "support.h"

namespace {

constexpr char kKnownBackup[] = "Deviceld.txt.202001010000";
std::string g_base;

bool file_name(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string cut_line_ending(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = fuzz::make_temp_dir("identity");
  fuzz::load_settings(g_base);
  fuzz::start_quiet_log(g_base);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string name = input.substr(0, newline);
  std::string id_text = newline == std::string::npos ? "" : input.substr(newline + 1);

  std::string why;
  std::string first = id_text.substr(0, id_text.find('\n'));
  bool usable = device_id_usable(cut_line_ending(first).c_str(), why);
  if (!usable && why.empty()) fuzz::fail("an ID refused without a reason");
  time_t stamp = extract_timestamp(name.c_str());

  fuzz::empty_dir(g_base, {"zlog.conf", "log"});
  std::string store = g_base + "deviceback";
  if (mkdir(store.c_str(), 0700) != 0) fuzz::fail("cannot make the backup store");
  // Both backups hold an ID, so that device_inspect never has to wait for one.
  fuzz::write_file(store + "/" + kKnownBackup, "AB0101CDEFGHIJ\n");
  bool named = file_name(name);
  if (named) fuzz::write_file(store + "/" + name, "CD0202KLMNOPQR\n");

  char* latest = find_latest_file(store.c_str());
  if (!latest) fuzz::fail("no latest backup although one has a stamp");
  time_t best = extract_timestamp(kKnownBackup);
  if (named && stamp > best) best = stamp;
  if (extract_timestamp(latest) != best) fuzz::fail("the latest backup is not the one with the latest stamp");
  free(latest);

  fuzz::write_file(g_base + "Deviceld.txt", id_text);
  const char* id = device_inspect();
  if (!id) fuzz::fail("no ID although the ID file and a backup exist");
  if (strnlen(id, 64) >= 40) fuzz::fail("an ID longer than its buffer");
  return 0;
}
