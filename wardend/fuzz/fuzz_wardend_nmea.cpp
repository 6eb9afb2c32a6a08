// Fuzz target of the NMEA reader's decoders: the input is one sentence as the port delivers it
// ("$", body, "*", checksum). Each sentence kind's parser takes its body, as the reader hands it
// over, and the RMC and GGA found make a position.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "vbs_gps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sentence(reinterpret_cast<const char*>(data), size);
  vbs_gps_checksum_ok(sentence.c_str(), sentence.size());
  vbs_gps_kind(sentence.c_str(), false);
  vbs_gps_kind(sentence.c_str(), true);
  // The body after "$GPxxx" up to the checksum, as the parsers take it.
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
  _vbs_gps_parse_gll(text, fields, body.size(), &gll);
  _vbs_gps_parse_gsa(text, fields, body.size(), &gsa);
  memset(&gsv, 0, sizeof gsv);
  _vbs_gps_parse_gsv(text, fields, body.size(), &gsv);
  _vbs_gps_parse_vtg(text, fields, body.size(), &vtg);
  _vbs_gps_parse_zda(text, fields, body.size(), &zda);
  if (have_rmc && have_gga) {
    vbs_gps_position_t position;
    vbs_m2m_geo_util_gps_pos_convert(&rmc, &gga, &position);
  }
  return 0;
}
