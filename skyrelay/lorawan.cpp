/*
 * Decodes the unencrypted header of a LoRaWAN frame and prints it on one line.
 * decode_lorawan_header checks the size first and then reads fixed offsets by message type,
 * stopping at a fault with a warning and the remaining fields at their defaults.
 * print_lorawan_header repeats the size checks for join and rejoin requests, so it leaves out
 * identifiers that were not reached. It needs just the length of the payload view, not its bytes.
 */
#include "lorawan.h"

#include "logr.h"

namespace {

// Minimal frame: MHDR, DevAddr, FCtrl, FCnt and MIC.
constexpr std::size_t minimum_size = 12;
// MHDR 1, JoinEUI 8, DevEUI 8, DevNonce 2 and MIC 4 bytes.
constexpr std::size_t join_request_size = 23;
constexpr std::size_t rejoin_1_size = 24;
constexpr std::size_t rejoin_0_2_size = 19;

// The caller must have checked that offset + count lies within bytes, and count is at most 8.
// Bytes 04 03 02 01 give 0x01020304.
uint64_t little_endian(std::string_view bytes, std::size_t offset, std::size_t count)
{
    uint64_t value = 0;
    // The step through unsigned char stops a byte such as 0x80 from being sign-extended over the
    // higher bits.
    for (std::size_t i = 0; i < count; i++)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

void warn(const char* text)
{
    logr::warning << text << std::endl;
}

}  // namespace

LorawanHeader decode_lorawan_header(std::string_view payload)
{
    LorawanHeader h;
    h.payload = payload;
    if (payload.size() < minimum_size) {
        warn("Invalid PHY payload size");
        return h;
    }
    auto mhdr = static_cast<unsigned char>(payload[0]);
    // The top three bits: 0x40 gives 2, an unconfirmed uplink, and 0x60 gives 3, its downlink
    // counterpart.
    h.mtype = mhdr >> 5;
    switch (h.mtype) {
    case 1: case 3: case 5: h.direction = 1; break;
    case 7: h.direction = 2; break;
    default: h.direction = 0; break;
    }
    h.major = mhdr & 3;
    if (h.major != 0) {
        warn("Invalid major version");
        return h;
    }
    switch (h.mtype) {
    case 0:
        if (payload.size() != join_request_size) {
            warn("Invalid join request size");
            return h;
        }
        h.join_eui = little_endian(payload, 1, 8);
        h.dev_eui = little_endian(payload, 9, 8);
        h.dev_nonce = static_cast<uint16_t>(little_endian(payload, 17, 2));
        return h;
    // The rest of a join accept is encrypted, so no further field is read.
    case 1:
        return h;
    case 6:
        h.rejoin_type = static_cast<uint8_t>(payload[1]);
        if (h.rejoin_type == 1) {
            if (payload.size() != rejoin_1_size) {
                warn("Invalid rejoin request size");
                return h;
            }
            h.join_eui = little_endian(payload, 2, 8);
            h.dev_eui = little_endian(payload, 10, 8);
            h.rj_count = static_cast<uint16_t>(little_endian(payload, 18, 2));
        } else if (h.rejoin_type == 0 || h.rejoin_type == 2) {
            if (payload.size() != rejoin_0_2_size) {
                warn("Invalid rejoin request size");
                return h;
            }
            h.netid = static_cast<uint32_t>(little_endian(payload, 2, 3));
            h.dev_eui = little_endian(payload, 5, 8);
            h.rj_count = static_cast<uint16_t>(little_endian(payload, 13, 2));
        } else {
            warn("Invalid rejoin type");
        }
        return h;
    default:
        break;
    }
    // Data frames (2 to 5) and proprietary frames (7).
    h.devaddr = static_cast<uint32_t>(little_endian(payload, 1, 4));
    h.fctrl = static_cast<uint8_t>(payload[5]);
    h.fcnt = static_cast<uint16_t>(little_endian(payload, 6, 2));
    h.adr = h.fctrl & 0x80;
    // Bit 0x10 means class B on an uplink and pending data on a downlink, so the direction must be
    // settled first.
    if (h.mtype == 7) {
        h.ack = h.fctrl & 0x20;
    } else if (h.direction == 0) {
        h.adr_ack_req = h.fctrl & 0x40;
        h.ack = h.fctrl & 0x20;
        h.class_b = h.fctrl & 0x10;
    } else {
        h.ack = h.fctrl & 0x20;
        h.fpending = h.fctrl & 0x10;
    }
    h.fopts_len = h.fctrl & 15;
    // minimum_size includes the MIC. A 20-byte frame with 3 option bytes gives 15, which leaves
    // room for a port at offset 8 + 3 = 11. When the sum equals the frame size, nothing lies
    // between the options and the MIC, so there is no port.
    std::size_t header_end = minimum_size + h.fopts_len;
    if (header_end > payload.size()) {
        warn("Invalid frame options length");
        return h;
    }
    if (header_end < payload.size()) {
        h.has_fport = true;
        h.fport = static_cast<uint8_t>(payload[8 + h.fopts_len]);
    }
    return h;
}

std::ostream& print_lorawan_header(std::ostream& os, const LorawanHeader& h)
{
    static const char* const names[] = {
        "Join Request", "Join Accept", "Unconfirmed Data Up", "Unconfirmed Data Down",
        "Confirmed Data Up", "Confirmed Data Down", "Rejoin Request", "Proprietary",
    };
    os << (h.mtype < 8 ? names[h.mtype] : "Unknown");
    // Decoding stopped at the major version, so the later fields hold defaults.
    if (h.major != 0)
        return os << ", Major " << h.major;
    std::size_t size = h.payload.size();
    switch (h.mtype) {
    case 0:
        // A wrong size leaves the type set but the identifiers at zero, so they are not printed.
        if (size == join_request_size)
            os << ", JoinEUI " << hex(h.join_eui, 16) << ", DevEUI " << hex(h.dev_eui, 16)
               << ", DevNonce " << h.dev_nonce;
        return os;
    case 1:
    case 8:
        return os;
    case 6:
        // The unsigned() conversion prints a number; a uint8_t would come out as a character.
        if (size == rejoin_0_2_size && (h.rejoin_type == 0 || h.rejoin_type == 2))
            os << ", RejoinType " << unsigned(h.rejoin_type) << ", NetID " << hex(h.netid, 6)
               << ", DevEUI " << hex(h.dev_eui, 16) << ", RJcount0 " << h.rj_count;
        else if (size == rejoin_1_size && h.rejoin_type == 1)
            os << ", RejoinType " << unsigned(h.rejoin_type) << ", JoinEUI "
               << hex(h.join_eui, 16) << ", DevEUI " << hex(h.dev_eui, 16) << ", RJcount1 "
               << h.rj_count;
        return os;
    default:
        break;
    }
    os << ", DevAddr " << hex(h.devaddr, 8);
    if (h.fctrl != 0) {
        os << ", FCtrl";
        if (h.adr) os << " [ADR]";
        if (h.adr_ack_req) os << " [ADRACKReq]";
        if (h.ack) os << " [ACK]";
        if (h.fpending) os << " [FPending]";
        if (h.class_b) os << " [ClassB]";
    }
    os << ", FCnt " << h.fcnt;
    if (h.has_fport)
        os << ", FPort " << unsigned(h.fport);
    return os;
}
