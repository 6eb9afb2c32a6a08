// The dispatcher of snmp elements received on the zvp channel: the "feature" attribute names
// the feature, an "id" attribute sets the row index for the attributes after it, and each
// get_/set_ attribute after that is answered, stored or echoed in order. Runs on the zvp
// receive thread; answers go out through app_snmp_send_msg.
#pragma once

struct zvp_rx_message;

// attributes: name/value pairs ending in null (as the XML reader gives them); file: the path of
// the envelope, or null.
void app_snmp_xml_rx_event_start(const zvp_rx_message* envelope, const char** attributes, const char* file);
