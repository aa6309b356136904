// The bodies of the requests diag, rates and log, read and checked; a request that is not
// acceptable in any field changes nothing and is answered with `why`.
//   diag:  {"parts":["counters","log"], "level":"warn", "lines":100}   (all parts; debug; 50)
//   rates: {"report_period_s":1, "duration_s":60}  |  {"now":true}  |  {"reset":true}
//   log:   {"level":"debug", "duration_s":300}      |  {"reset":true}
#pragma once

#include <string>

struct cJSON;

enum DiagPart : unsigned {
  kPartIdentity = 1u << 0,
  kPartMotion = 1u << 1,
  kPartCounters = 1u << 2,
  kPartFaults = 1u << 3,
  kPartLog = 1u << 4,
  kPartLink = 1u << 5,
  kPartHost = 1u << 6,
  kPartSettings = 1u << 7,
};
constexpr unsigned kAllParts = 0xffu;
constexpr int kPartCount = 8;
// The part's name ("identity" ...), by bit index 0..7.
const char* diag_part_name(int index);

constexpr int kTailDefault = 50;
constexpr int kTailMost = 500;
constexpr int kRatesDefaultS = 600;
constexpr int kRatesMostS = 86400;

struct DiagAsk {
  unsigned parts = kAllParts;
  int level = 20;  // the tail's lowest level (logging::Level), debug: every line
  int lines = kTailDefault;
};
bool diag_ask_read(const cJSON* body, DiagAsk& out, std::string& why);

struct RatesAsk {
  bool now = false;    // one report at once
  bool reset = false;  // report_period_s again
  int period_s = 0;
  int duration_s = kRatesDefaultS;
};
bool rates_ask_read(const cJSON* body, RatesAsk& out, std::string& why);

struct LogAsk {
  bool reset = false;  // zlog.conf's rules again
  int level = 0;
  int duration_s = 0;  // log_boost_max_s when not given
};
bool log_ask_read(const cJSON* body, int most_s, LogAsk& out, std::string& why);
