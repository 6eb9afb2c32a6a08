// Fuzz target of the NMEA reader: the input is the byte stream of the GPS port. The first byte
// chooses the size of the reads (1 to VBS_GPS_WINDOW bytes, as the reader takes them); the rest
// goes through the reader's line assembly, which checks each sentence's checksum and stores it
// for its subscribers; then the synchronous read pairs the newest RMC and GGA of the same time
// and makes the position the scheduler hands to the GPS survey. Every line of the input also
// goes to the decoder of each sentence kind, as a subscriber of that kind would decode it.
//
// The reader is started once on a pseudo-terminal that never speaks (the pair read serves a
// started reader only); the stream comes through the same assembly the reader's task runs.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_quiet.h"
#include "vbs_gps.h"

namespace {

vbs_gps_client_t* g_client = nullptr;
int g_master = -1;

void check_coordinate(const vbs_gps_coord_t& c, unsigned max_degrees) {
  if (c.minutes >= 60 || c.fraction >= 100000 || c.degrees > max_degrees) abort();
  if (c.degrees == max_degrees && (c.minutes != 0 || c.fraction != 0)) abort();
}

// Every decoder on one line, as a subscriber of its kind would run it.
void decode_line(const std::string& sentence) {
  std::string body = sentence.size() > 6 ? sentence.substr(6) : std::string();
  const size_t star = body.find('*');
  if (star != std::string::npos) body.resize(star);
  const char* text = body.c_str();
  const int fields = static_cast<int>(std::count(body.begin(), body.end(), ','));
  vbs_gps_rmc_t rmc;
  vbs_gps_gga_t gga;
  vbs_gps_gll_t gll;
  vbs_gps_gsa_t gsa;
  vbs_gps_gsv_t gsv;
  vbs_gps_vtg_t vtg;
  vbs_gps_zda_t zda;
  const bool have_rmc = _vbs_gps_parse_rmc(text, fields, body.size(), &rmc) == 1;
  const bool have_gga = _vbs_gps_parse_gga(text, fields, body.size(), &gga) == 1;
  if (_vbs_gps_parse_gll(text, fields, body.size(), &gll) == 1) {
    check_coordinate(gll.latitude, 90);
    check_coordinate(gll.longitude, 180);
  }
  _vbs_gps_parse_gsa(text, fields, body.size(), &gsa);
  if (_vbs_gps_parse_gsv(text, fields, body.size(), &gsv) == 1 && gsv.count > VBS_GPS_GSV_PER_MESSAGE) abort();
  _vbs_gps_parse_vtg(text, fields, body.size(), &vtg);
  _vbs_gps_parse_zda(text, fields, body.size(), &zda);
  if (have_rmc && have_gga) {
    vbs_gps_position_t position;
    vbs_m2m_geo_util_gps_pos_convert(&rmc, &gga, &position);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_quiet_logs();
  g_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0) abort();
  if (vbs_gps_start(ptsname(g_master)) != 0) abort();
  if (vbs_gps_client_create(&g_client) != 1 || vbs_gps_nmea_subscribe(g_client, VBS_GPS_RMC) != 1 ||
      vbs_gps_nmea_subscribe(g_client, VBS_GPS_GGA) != 1)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] % VBS_GPS_WINDOW + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const size_t count = size - 1;

  // What an earlier input left: a sentence without its checksum ends it as the reader would
  // (the stored sentences are dropped with it).
  vbs_gps_line_t line;
  vbs_gps_line_reset(&line);
  if (vbs_gps_feed(&line, "$\n", 2) != -1) abort();
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(step, count - done);
    const int fed = vbs_gps_feed(&line, bytes + done, n);
    if (line.used > VBS_GPS_RING || (fed != 1 && (line.used != 0 || line.in_sentence))) abort();
    done += n;
  }

  vbs_gps_rmc_t rmc;
  vbs_gps_gga_t gga;
  const int paired = vbs_gps_nmea_readsync_rmc_gga(g_client, &rmc, &gga);
  if (paired == 2) {
    check_coordinate(rmc.latitude, 90);
    check_coordinate(rmc.longitude, 180);
    check_coordinate(gga.latitude, 90);
    check_coordinate(gga.longitude, 180);
  } else if (paired != 3 && paired != -1) {
    abort();
  }
  vbs_gps_position_t position;
  vbs_gps_read_position(&position);
  if (position.latitude > 9000000 || position.latitude < -9000000 || position.longitude > 18000000 ||
      position.longitude < -18000000)
    abort();

  const std::string stream(bytes, count);
  for (size_t start = 0; start < stream.size();) {
    size_t end = stream.find('\n', start);
    if (end == std::string::npos) end = stream.size();
    const std::string sentence = stream.substr(start, end - start);
    vbs_gps_checksum_ok(sentence.c_str(), sentence.size());
    vbs_gps_kind(sentence.c_str(), false);
    decode_line(sentence);
    start = end + 1;
  }
  return 0;
}
