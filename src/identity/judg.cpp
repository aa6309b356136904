#include "identity/judg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/log.h"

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
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) h = h * 32u + *p;
  return h % size;
}

void insert(HashTable* table, const char* key, int value) {
  auto* node = static_cast<HashNode*>(malloc(sizeof(HashNode)));
  if (!node) return;
  unsigned int b = hash(key, table->size);
  *node = HashNode{key, value, table->buckets[b]};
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

bool device_id_usable(const char* id, std::string& why) {
  size_t len = strlen(id);
  if (len != kDeviceIdLength) {
    why = "the ID has " + std::to_string(len) + " characters, not 14";
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '+' || c == '#') {
      char what[64];
      snprintf(what, sizeof what, "character %zu (0x%02x) cannot stand in a topic", i + 1, c);
      why = what;
      return false;
    }
  }
  return true;
}

void topic_middle_value() {
  TOPIC = TOPIC_middle;
  TOPIC2 = TOPIC2_middle;
  TOPIC3 = TOPIC3_middle;
}

void topics_name(const char* id) {
  snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%s", id);
  snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%s", id);
  snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", id);
  topic_middle_value();
}

void judg_reset() {
  TOPIC_middle[0] = TOPIC2_middle[0] = TOPIC3_middle[0] = '\0';
  topic_middle_value();
  device_name_exists = false;
}
