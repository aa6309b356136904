/*
 * Turns the device ID into a model row and three topic strings. Device_File_Init reads the ID,
 * looks up four of its characters in a small chained hash table, and leaves the ID in run_id and a
 * failed match in device_name_exists. Device_Topics_Init builds the topics from those two, so it
 * has to run second. This state is global and has no lock.
 */
#include "identity/judg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "actuation/actuation.h"
#include "base/text.h"
#include "identity/device_change.h"
#include "identity/fileopen.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "base/delay.h"

const char kFallbackDeviceId[] = "00000000000000";

char TOPIC_middle[23];
char TOPIC2_middle[23];
char TOPIC3_middle[15];
char* TOPIC;
char* TOPIC2;
char* TOPIC3;
bool device_name_exists = false;

HashTable* createHashTable(int size) {
  auto* table = static_cast<HashTable*>(malloc(sizeof(HashTable)));
  if (!table) return nullptr;
  table->size = size;
  table->buckets = static_cast<HashNode**>(calloc(size, sizeof(HashNode*)));
  if (!table->buckets) {
    free(table);
    return nullptr;
  }
  return table;
}

unsigned int hash(const char* text, unsigned int size) {
  uint32_t h = 0;
  // Unsigned arithmetic, so a long key wraps around harmlessly. "0101" gives 48, 1585, 50768,
  // 1624625, which is bucket 5 of 10.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) h = h * 32u + *p;
  return h % size;
}

void insert(HashTable* table, const char* key, int value) {
  auto* node = static_cast<HashNode*>(malloc(sizeof(HashNode)));
  if (!node) return;
  unsigned int b = hash(key, table->size);
  *node = HashNode{key, value, table->buckets[b]};
  // The new node becomes the head of its chain, so a key inserted twice is found with its newer
  // value.
  table->buckets[b] = node;
}

int find(HashTable* table, const char* key) {
  for (HashNode* n = table->buckets[hash(key, table->size)]; n; n = n->next) {
    if (strcmp(n->key, key) == 0) return n->value;
  }
  return -1;
}

void hash_insert_init(HashTable* table) {
  insert(table, "0101", 1);
  insert(table, "0102", 2);
  insert(table, "0201", 3);
  insert(table, "0202", 4);
  insert(table, "0301", 5);
  insert(table, "0401", 6);
}

namespace {

// The model table of the run, kept for the life of the process.
HashTable* models = nullptr;
// The ID as Device_File_Init read it, line ending cut, for the topics.
std::string run_id;

// The ID without its line ending, for any length.
std::string cut_line_ending(const char* text) {
  std::string id = text ? text : "";
  // The newline goes first: only then is the "\r" of a "\r\n" ending the last character.
  if (!id.empty() && id.back() == '\n') id.pop_back();
  if (!id.empty() && id.back() == '\r') id.pop_back();
  return id;
}

}  // namespace

void topic_middle_value() {
  TOPIC = TOPIC_middle;
  TOPIC2 = TOPIC2_middle;
  TOPIC3 = TOPIC3_middle;
}

void topics_name(const char* id) {
  // A 14-character ID fills the buffers exactly: 8 for the prefix, 14 and the NUL make 23. A
  // longer one would be truncated.
  snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%s", id);
  snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%s", id);
  snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", id);
  topic_middle_value();
}

void judg_reset() {
  TOPIC_middle[0] = TOPIC2_middle[0] = TOPIC3_middle[0] = '\0';
  topic_middle_value();
  device_name_exists = false;
  run_id.clear();
}

void freeHashTable(HashTable* table) {
  if (!table) return;
  for (int b = 0; b < table->size; ++b) {
    for (HashNode* n = table->buckets[b]; n;) {
      HashNode* next = n->next;
      free(n);
      n = next;
    }
  }
  free(table->buckets);
  free(table);
}

const ModelRow* Device_judg(int index) {
  if (const ModelRow* row = model_row_at(index)) return row;
  my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
  // A later lookup that succeeds leaves this set; judg_reset clears it.
  device_name_exists = true;
  return nullptr;
}

int Device_File_Init(const ModelRow** model) {
  std::string id = cut_line_ending(device_inspect());
  std::string why;
  bool usable = device_id_usable(id.c_str(), why);
  // The model code is the third to sixth characters: "12010234567890" gives "0102", model index 2.
  // The length checks keep substr from throwing on a short ID.
  std::string code = id.size() >= 6 ? id.substr(2, 4) : id.size() > 2 ? id.substr(2) : "";
  my_zlog_info("开始初始化了");
  if (!models) {
    models = createHashTable(10);
    if (models) hash_insert_init(models);
  }
  // An unusable ID skips the lookup even if its code is known, and -1 sends Device_judg to the
  // fallback.
  int index = usable && models ? find(models, code.c_str()) : -1;
  const ModelRow* row = Device_judg(index);
  if (!usable) my_zlog_error("device ID '%s' cannot name the topics: %s", printable_ascii(id).c_str(), why.c_str());
  run_id = id;
  if (model) *model = row;
  return 0;
}

void Device_Topics_Init() {
  my_zlog_info("判断成功了");
  Delay_Ms(g_settings.startup_pause_s, 0);
  topics_name(device_name_exists ? kFallbackDeviceId : run_id.c_str());
  my_zlog_info("1:%s,2:%s,3:%s", TOPIC, TOPIC2, TOPIC3);
}
