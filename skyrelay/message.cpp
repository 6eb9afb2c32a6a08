/*
 * Packs and reads a radio identifier made of 4-bit fields, the first in the lowest bits.
 */
#include "message.h"

namespace message {

uint32_t radio_channel(uint32_t radio_id)
{
    return radio_id & 15;
}

uint32_t radio_board(uint32_t radio_id)
{
    return (radio_id >> 12) & 15;
}

uint32_t radio_antenna(uint32_t radio_id)
{
    return (radio_id >> 16) & 15;
}

// Higher bits of a field are dropped. Fields 1 to 6 give 0x654321, with board 4.
uint32_t radio_id_pack(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4,
                       uint32_t f5)
{
    const uint32_t fields[6] = {f0, f1, f2, f3, f4, f5};
    uint32_t id = 0;
    for (unsigned i = 0; i < 6; i++)
        id |= (fields[i] & 15) << (4 * i);
    return id;
}

}  // namespace message
