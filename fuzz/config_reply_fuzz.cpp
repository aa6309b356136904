// The configuration service's reply, as the request hands it over: the body as text.
#include <cstdint>
#include <string>

#include "cloud/request.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = fuzz::make_temp_dir("config_reply");
  fuzz::load_settings(base);
  fuzz::start_quiet_log(base);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The values checked below outlive a call, so they are reset before each input is parsed.
  request_values_reset();
  // libFuzzer's bytes carry no terminating NUL; the copy adds the one c_str() needs.
  std::string body(reinterpret_cast<const char*>(data), size);
  int result = analysis_request_json(body.c_str());
  if (result != 0 && result != 1 && result != 2 && result != 3 && result != 6) fuzz::fail("a result the header does not name");
  // Written as a negated range so that NaN, which fails both comparisons, is caught too.
  if (!(shot_speed_value >= 0.0 && shot_speed_value <= 1.0)) fuzz::fail("a shot speed outside 0..1 was taken");
  if (result == 0 && errCodeValue != 0) fuzz::fail("settings applied with an errCode other than 0");
  return 0;
}
