#include "messaging/diag_fit.h"

#include <cjson/cJSON.h>

#include "base/handles.h"

namespace {

std::string printed(const cJSON* item) {
  JsonText text(cJSON_PrintUnformatted(item));
  return text ? std::string(text.get()) : "";
}

// The note of what went; room for it is kept while the cut goes on.
cJSON* left_out(cJSON* root) {
  cJSON* left = cJSON_GetObjectItemCaseSensitive(root, "left_out");
  return left ? left : cJSON_AddObjectToObject(root, "left_out");
}

constexpr size_t kNoteRoom = 256;

// Drops the oldest items of `list` until the estimated text fits; the number dropped.
int shorten(cJSON* list, size_t& size, size_t bound) {
  int dropped = 0;
  while (size > bound && cJSON_GetArraySize(list) > 0) {
    cJSON* oldest = cJSON_DetachItemFromArray(list, 0);
    size_t item = printed(oldest).size() + 1;  // with its comma
    cJSON_Delete(oldest);
    size = size > item ? size - item : 0;
    ++dropped;
  }
  return dropped;
}

}  // namespace

std::string diag_fit(cJSON* root, size_t bound, const std::vector<CutList>& lists,
                     const std::vector<std::string>& parts, bool& cut) {
  cut = false;
  std::string text = printed(root);
  if (text.size() <= bound) return text;
  cut = true;
  size_t room = bound > kNoteRoom ? bound - kNoteRoom : 0;
  cJSON* left = left_out(root);
  for (const CutList& l : lists) {
    cJSON* list = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, l.part.c_str()), l.member.c_str());
    if (!cJSON_IsArray(list)) continue;
    size_t size = printed(root).size();
    int dropped = 0;
    // The estimate leaves out escapes' and numbers' changes: check the real text and go on.
    while (size > room && cJSON_GetArraySize(list) > 0) {
      dropped += shorten(list, size, room);
      size = printed(root).size();
    }
    if (dropped > 0) cJSON_AddNumberToObject(left, (l.part + "." + l.member).c_str(), dropped);
    if (size <= room) return printed(root);
  }
  cJSON* gone = cJSON_AddArrayToObject(left, "parts");
  for (const std::string& p : parts) {
    if (!cJSON_GetObjectItemCaseSensitive(root, p.c_str())) continue;
    cJSON_DeleteItemFromObjectCaseSensitive(root, p.c_str());
    cJSON_AddItemToArray(gone, cJSON_CreateString(p.c_str()));
    text = printed(root);
    if (text.size() <= bound) return text;
  }
  text = printed(root);
  return text.size() <= bound ? text : "";
}
