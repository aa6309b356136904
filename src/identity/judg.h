// Model selection from the device ID, and the three MQTT topics named from it.
#pragma once

struct ModelRow;

extern const char kFallbackDeviceId[];  // "00000000000000"

extern char TOPIC_middle[23];   // "app2dev/" + ID
extern char TOPIC2_middle[23];  // "dev2app/" + ID
extern char TOPIC3_middle[15];  // the ID alone
extern char* TOPIC;   // command topic (subscribed)
extern char* TOPIC2;  // report topic
extern char* TOPIC3;  // identity topic; also the ID sent to the configuration service and camera page
extern bool device_name_exists;  // true when the ID named no known model

struct HashNode {
  const char* key;  // kept by pointer, not copied
  int value;
  HashNode* next;
};
struct HashTable {
  HashNode** buckets;
  int size;
};

HashTable* createHashTable(int size);
void freeHashTable(HashTable* table);
unsigned int hash(const char* text, unsigned int size);
void insert(HashTable* table, const char* key, int value);
// The value of the first entry with the key, or -1.
int find(HashTable* table, const char* key);
void hash_insert_init(HashTable* table);
// The model row of index 1..6 of the ID table. Any other index: an error line, the fallback
// flag set, and null. Nothing is set up: starting the model is the caller's.
const ModelRow* Device_judg(int index);
// Reads the ID and finds its model: *model is its row, or null when the ID names none (the
// fallback topics then). Start-up sets the model up next, then calls Device_Topics_Init.
// Always 0.
int Device_File_Init(const ModelRow** model);
// After the model is set up: pauses startup_pause_s, then names the topics from the ID that
// Device_File_Init read (the fallback ID when it named no model).
void Device_Topics_Init();
// Points TOPIC, TOPIC2 and TOPIC3 at their buffers; call before reading them.
void topic_middle_value();

// Names the three topics from an ID (tests and start-up).
void topics_name(const char* id);
// Empties the topics and the fallback flag (tests).
void judg_reset();
