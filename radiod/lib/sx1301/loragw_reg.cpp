#include "loragw_reg.h"

#include "log.h"
#include "loragw_fpga.h"
#include "loragw_spi.h"

#define REG_PAGE_MASK 0x03
#define REG_SOFT_RESET_BYTE 0x80
#define FIELD_BYTES_MAX 4

#define FPGA_ADDR_CONTROL 0
#define FPGA_ADDR_VERSION 1
#define SX1301_ADDR_PAGE 0
#define SX1301_ADDR_VERSION 1
#define SX1301_CHIP_VERSION 103

/* Entries not used by the HAL are spare bits of free addresses, so that the whole table stays
 * within the chip's address map; the PPS latch enable (316) sits right behind the counter. */
const lgw_reg sx1301_register_table[LGW_REG_NB] = {
    {-1, 0, 0, false, 2, false, 0}, /* 0 */
    {-1, 0, 7, false, 1, false, 0}, /* 1 */
    {-1, 1, 0, false, 8, true, 103}, /* 2 */
    {-1, 2, 0, false, 1, false, 0}, /* 3 */
    {-1, 4, 0, false, 8, false, 0}, /* 4 */
    {-1, 5, 0, false, 8, false, 0}, /* 5 */
    {-1, 6, 0, false, 8, false, 0}, /* 6 */
    {-1, 2, 1, false, 1, false, 0}, /* 7 */
    {-1, 2, 2, false, 1, false, 0}, /* 8 */
    {-1, 9, 0, false, 8, false, 0}, /* 9 */
    {-1, 10, 0, false, 8, false, 0}, /* 10 */
    {-1, 11, 0, false, 8, false, 0}, /* 11 */
    {-1, 2, 3, false, 1, false, 0}, /* 12 */
    {-1, 2, 4, false, 1, false, 0}, /* 13 */
    {-1, 2, 5, false, 1, false, 0}, /* 14 */
    {-1, 16, 0, false, 1, false, 0}, /* 15 */
    {-1, 16, 1, false, 1, false, 0}, /* 16 */
    {-1, 16, 2, false, 1, false, 0}, /* 17 */
    {-1, 16, 3, false, 1, false, 0}, /* 18 */
    {-1, 17, 0, false, 1, false, 1}, /* 19 */
    {-1, 2, 6, false, 1, false, 0}, /* 20 */
    {-1, 2, 7, false, 1, false, 0}, /* 21 */
    {-1, 3, 0, false, 1, false, 0}, /* 22 */
    {-1, 3, 1, false, 1, false, 0}, /* 23 */
    {-1, 3, 2, false, 1, false, 0}, /* 24 */
    {-1, 3, 3, false, 1, false, 0}, /* 25 */
    {-1, 3, 4, false, 1, false, 0}, /* 26 */
    {-1, 3, 5, false, 1, false, 0}, /* 27 */
    {-1, 3, 6, false, 1, false, 0}, /* 28 */
    {-1, 3, 7, false, 1, false, 0}, /* 29 */
    {-1, 7, 0, false, 1, false, 0}, /* 30 */
    {-1, 7, 1, false, 1, false, 0}, /* 31 */
    {-1, 7, 2, false, 1, false, 0}, /* 32 */
    {-1, 7, 3, false, 1, false, 0}, /* 33 */
    {-1, 7, 4, false, 1, false, 0}, /* 34 */
    {-1, 7, 5, false, 1, false, 0}, /* 35 */
    {-1, 7, 6, false, 1, false, 0}, /* 36 */
    {-1, 7, 7, false, 1, false, 0}, /* 37 */
    {-1, 8, 0, false, 1, false, 0}, /* 38 */
    {-1, 8, 1, false, 1, false, 0}, /* 39 */
    {-1, 8, 2, false, 1, false, 0}, /* 40 */
    {-1, 8, 3, false, 1, false, 0}, /* 41 */
    {-1, 8, 4, false, 1, false, 0}, /* 42 */
    {-1, 8, 5, false, 1, false, 0}, /* 43 */
    {-1, 8, 6, false, 1, false, 0}, /* 44 */
    {-1, 8, 7, false, 1, false, 0}, /* 45 */
    {-1, 12, 0, false, 1, false, 0}, /* 46 */
    {-1, 12, 1, false, 1, false, 0}, /* 47 */
    {-1, 12, 2, false, 1, false, 0}, /* 48 */
    {-1, 12, 3, false, 1, false, 0}, /* 49 */
    {-1, 12, 4, false, 1, false, 0}, /* 50 */
    {-1, 12, 5, false, 1, false, 0}, /* 51 */
    {-1, 12, 6, false, 1, false, 0}, /* 52 */
    {-1, 12, 7, false, 1, false, 0}, /* 53 */
    {-1, 13, 0, false, 1, false, 0}, /* 54 */
    {-1, 13, 1, false, 1, false, 0}, /* 55 */
    {-1, 13, 2, false, 1, false, 0}, /* 56 */
    {-1, 13, 3, false, 1, false, 0}, /* 57 */
    {-1, 13, 4, false, 1, false, 0}, /* 58 */
    {-1, 13, 5, false, 1, false, 0}, /* 59 */
    {-1, 13, 6, false, 1, false, 0}, /* 60 */
    {-1, 13, 7, false, 1, false, 0}, /* 61 */
    {-1, 14, 0, false, 1, false, 0}, /* 62 */
    {-1, 14, 1, false, 1, false, 0}, /* 63 */
    {-1, 14, 2, false, 1, false, 0}, /* 64 */
    {-1, 14, 3, false, 1, false, 0}, /* 65 */
    {-1, 14, 4, false, 1, false, 0}, /* 66 */
    {-1, 14, 5, false, 1, false, 0}, /* 67 */
    {-1, 14, 6, false, 1, false, 0}, /* 68 */
    {-1, 14, 7, false, 1, false, 0}, /* 69 */
    {-1, 15, 0, false, 1, false, 0}, /* 70 */
    {-1, 15, 1, false, 1, false, 0}, /* 71 */
    {-1, 15, 2, false, 1, false, 0}, /* 72 */
    {-1, 15, 3, false, 1, false, 0}, /* 73 */
    {-1, 15, 4, false, 1, false, 0}, /* 74 */
    {-1, 15, 5, false, 1, false, 0}, /* 75 */
    {-1, 28, 0, false, 4, false, 0}, /* 76 */
    {-1, 29, 0, false, 5, false, 0}, /* 77 */
    {-1, 15, 6, false, 1, false, 0}, /* 78 */
    {-1, 31, 0, false, 5, false, 0}, /* 79 */
    {-1, 32, 0, false, 8, true, 0}, /* 80 */
    {-1, 15, 7, false, 1, false, 0}, /* 81 */
    {-1, 18, 0, false, 1, false, 0}, /* 82 */
    {-1, 127, 0, false, 1, false, 1}, /* 83 */
    {0, 34, 0, false, 1, false, 0}, /* 84 */
    {0, 34, 1, false, 1, false, 0}, /* 85 */
    {0, 33, 2, false, 1, false, 0}, /* 86 */
    {0, 34, 2, false, 1, false, 0}, /* 87 */
    {0, 34, 3, false, 1, false, 0}, /* 88 */
    {0, 33, 5, false, 1, false, 0}, /* 89 */
    {0, 34, 4, false, 1, false, 0}, /* 90 */
    {0, 35, 0, false, 8, false, 240}, /* 91 */
    {0, 36, 0, true, 13, false, -384}, /* 92 */
    {0, 38, 0, true, 13, false, -128}, /* 93 */
    {0, 40, 0, true, 13, false, 128}, /* 94 */
    {0, 42, 0, true, 13, false, 384}, /* 95 */
    {0, 44, 0, true, 13, false, -384}, /* 96 */
    {0, 46, 0, true, 13, false, -128}, /* 97 */
    {0, 48, 0, true, 13, false, 128}, /* 98 */
    {0, 50, 0, true, 13, false, 384}, /* 99 */
    {0, 52, 0, true, 13, false, 0}, /* 100 */
    {0, 54, 0, true, 13, false, 0}, /* 101 */
    {0, 34, 5, false, 1, false, 0}, /* 102 */
    {0, 34, 6, false, 1, false, 0}, /* 103 */
    {0, 65, 0, false, 7, false, 0}, /* 104 */
    {0, 66, 0, false, 7, false, 0}, /* 105 */
    {0, 67, 0, false, 7, false, 0}, /* 106 */
    {0, 68, 0, false, 7, false, 0}, /* 107 */
    {0, 69, 0, false, 7, false, 0}, /* 108 */
    {0, 70, 0, false, 7, false, 0}, /* 109 */
    {0, 71, 0, false, 7, false, 0}, /* 110 */
    {0, 72, 0, false, 7, false, 0}, /* 111 */
    {0, 34, 7, false, 1, false, 0}, /* 112 */
    {0, 56, 0, false, 1, false, 0}, /* 113 */
    {0, 56, 1, false, 1, false, 0}, /* 114 */
    {0, 56, 2, false, 1, false, 0}, /* 115 */
    {0, 56, 3, false, 1, false, 0}, /* 116 */
    {0, 56, 4, false, 1, false, 0}, /* 117 */
    {0, 56, 5, false, 1, false, 0}, /* 118 */
    {0, 56, 6, false, 1, false, 0}, /* 119 */
    {0, 56, 7, false, 1, false, 0}, /* 120 */
    {0, 57, 0, false, 1, false, 0}, /* 121 */
    {0, 57, 1, false, 1, false, 0}, /* 122 */
    {0, 57, 2, false, 1, false, 0}, /* 123 */
    {0, 57, 3, false, 1, false, 0}, /* 124 */
    {0, 57, 4, false, 1, false, 0}, /* 125 */
    {0, 57, 5, false, 1, false, 0}, /* 126 */
    {0, 78, 4, false, 3, false, 5}, /* 127 */
    {0, 81, 0, false, 12, false, 0}, /* 128 */
    {0, 83, 0, false, 12, false, 4092}, /* 129 */
    {0, 57, 6, false, 1, false, 0}, /* 130 */
    {0, 57, 7, false, 1, false, 0}, /* 131 */
    {0, 58, 0, false, 1, false, 0}, /* 132 */
    {0, 58, 1, false, 1, false, 0}, /* 133 */
    {0, 58, 2, false, 1, false, 0}, /* 134 */
    {0, 58, 3, false, 1, false, 0}, /* 135 */
    {0, 58, 4, false, 1, false, 0}, /* 136 */
    {0, 58, 5, false, 1, false, 0}, /* 137 */
    {0, 58, 6, false, 1, false, 0}, /* 138 */
    {0, 58, 7, false, 1, false, 0}, /* 139 */
    {0, 93, 0, false, 6, false, 9}, /* 140 */
    {0, 59, 0, false, 1, false, 0}, /* 141 */
    {0, 59, 1, false, 1, false, 0}, /* 142 */
    {0, 59, 2, false, 1, false, 0}, /* 143 */
    {0, 95, 0, false, 4, false, 1}, /* 144 */
    {0, 95, 4, false, 4, false, 2}, /* 145 */
    {0, 59, 3, false, 1, false, 0}, /* 146 */
    {0, 59, 4, false, 1, false, 0}, /* 147 */
    {0, 59, 5, false, 1, false, 0}, /* 148 */
    {0, 59, 6, false, 1, false, 0}, /* 149 */
    {0, 99, 4, false, 2, false, 2}, /* 150 */
    {0, 100, 0, false, 7, false, 0}, /* 151 */
    {0, 59, 7, false, 1, false, 0}, /* 152 */
    {0, 60, 0, false, 1, false, 0}, /* 153 */
    {0, 60, 1, false, 1, false, 0}, /* 154 */
    {0, 104, 0, false, 4, false, 8}, /* 155 */
    {0, 104, 4, false, 4, false, 7}, /* 156 */
    {0, 105, 1, false, 1, false, 1}, /* 157 */
    {0, 105, 2, false, 1, false, 1}, /* 158 */
    {0, 105, 3, false, 1, false, 1}, /* 159 */
    {0, 106, 0, false, 1, false, 1}, /* 160 */
    {0, 106, 1, false, 1, false, 1}, /* 161 */
    {0, 106, 2, false, 1, false, 0}, /* 162 */
    {0, 106, 3, false, 1, false, 0}, /* 163 */
    {0, 60, 2, false, 1, false, 0}, /* 164 */
    {0, 60, 3, false, 1, false, 0}, /* 165 */
    {0, 60, 4, false, 1, false, 0}, /* 166 */
    {0, 60, 5, false, 1, false, 0}, /* 167 */
    {0, 60, 6, false, 1, false, 0}, /* 168 */
    {0, 108, 0, false, 8, false, 32}, /* 169 */
    {0, 109, 0, false, 8, false, 100}, /* 170 */
    {0, 110, 0, false, 8, false, 100}, /* 171 */
    {0, 111, 0, false, 5, false, 7}, /* 172 */
    {0, 112, 0, false, 5, false, 5}, /* 173 */
    {0, 113, 0, false, 5, false, 8}, /* 174 */
    {0, 114, 0, false, 6, false, 0}, /* 175 */
    {0, 115, 0, false, 6, false, 0}, /* 176 */
    {0, 116, 0, false, 6, false, 0}, /* 177 */
    {0, 60, 7, false, 1, false, 0}, /* 178 */
    {0, 117, 0, false, 6, false, 0}, /* 179 */
    {1, 33, 0, false, 1, false, 0}, /* 180 */
    {1, 33, 1, false, 1, false, 0}, /* 181 */
    {1, 33, 2, false, 1, false, 0}, /* 182 */
    {1, 34, 0, false, 16, false, 0}, /* 183 */
    {1, 36, 0, false, 4, false, 1}, /* 184 */
    {1, 36, 4, false, 4, false, 2}, /* 185 */
    {1, 37, 0, false, 1, false, 0}, /* 186 */
    {1, 39, 0, true, 8, false, 0}, /* 187 */
    {1, 40, 0, true, 8, false, 0}, /* 188 */
    {1, 37, 1, false, 1, false, 0}, /* 189 */
    {1, 37, 2, false, 1, false, 0}, /* 190 */
    {1, 37, 3, false, 1, false, 0}, /* 191 */
    {1, 37, 4, false, 1, false, 0}, /* 192 */
    {1, 42, 0, false, 2, false, 0}, /* 193 */
    {1, 37, 5, false, 1, false, 0}, /* 194 */
    {1, 37, 6, false, 1, false, 0}, /* 195 */
    {1, 42, 7, false, 1, false, 1}, /* 196 */
    {1, 37, 7, false, 1, false, 0}, /* 197 */
    {1, 38, 0, false, 1, false, 0}, /* 198 */
    {1, 38, 1, false, 1, false, 0}, /* 199 */
    {1, 38, 2, false, 1, false, 0}, /* 200 */
    {1, 38, 3, false, 1, false, 0}, /* 201 */
    {1, 46, 0, false, 4, false, 1}, /* 202 */
    {1, 46, 4, false, 4, false, 2}, /* 203 */
    {1, 38, 4, false, 1, false, 0}, /* 204 */
    {1, 38, 5, false, 1, false, 0}, /* 205 */
    {1, 38, 6, false, 1, false, 0}, /* 206 */
    {1, 38, 7, false, 1, false, 0}, /* 207 */
    {1, 41, 0, false, 1, false, 0}, /* 208 */
    {1, 41, 1, false, 1, false, 0}, /* 209 */
    {1, 53, 0, false, 6, false, 36}, /* 210 */
    {1, 41, 2, false, 1, false, 0}, /* 211 */
    {1, 41, 3, false, 1, false, 0}, /* 212 */
    {1, 41, 4, false, 1, false, 0}, /* 213 */
    {1, 41, 5, false, 1, false, 0}, /* 214 */
    {1, 41, 6, false, 1, false, 0}, /* 215 */
    {1, 58, 0, false, 2, false, 0}, /* 216 */
    {1, 58, 2, false, 1, false, 0}, /* 217 */
    {1, 41, 7, false, 1, false, 0}, /* 218 */
    {1, 43, 0, false, 1, false, 0}, /* 219 */
    {1, 43, 1, false, 1, false, 0}, /* 220 */
    {1, 59, 6, false, 1, false, 0}, /* 221 */
    {1, 60, 0, false, 4, false, 7}, /* 222 */
    {1, 43, 2, false, 1, false, 0}, /* 223 */
    {1, 43, 3, false, 1, false, 0}, /* 224 */
    {1, 62, 0, false, 8, true, 128}, /* 225 */
    {1, 63, 0, false, 3, false, 0}, /* 226 */
    {1, 63, 3, false, 3, false, 0}, /* 227 */
    {1, 63, 6, false, 1, false, 0}, /* 228 */
    {1, 63, 7, false, 1, false, 0}, /* 229 */
    {1, 64, 0, false, 3, false, 0}, /* 230 */
    {1, 64, 3, false, 1, false, 0}, /* 231 */
    {1, 64, 4, false, 2, false, 0}, /* 232 */
    {1, 43, 4, false, 1, false, 0}, /* 233 */
    {1, 65, 0, false, 5, false, 0}, /* 234 */
    {1, 65, 7, false, 1, false, 0}, /* 235 */
    {1, 66, 0, false, 16, false, 0}, /* 236 */
    {1, 68, 0, false, 32, false, 0}, /* 237 */
    {1, 72, 0, false, 32, false, 0}, /* 238 */
    {1, 76, 0, false, 8, false, 0}, /* 239 */
    {1, 43, 5, false, 1, false, 0}, /* 240 */
    {1, 77, 1, false, 2, false, 0}, /* 241 */
    {1, 43, 6, false, 1, false, 0}, /* 242 */
    {1, 43, 7, false, 1, false, 0}, /* 243 */
    {1, 77, 5, false, 3, false, 0}, /* 244 */
    {1, 44, 0, false, 1, false, 0}, /* 245 */
    {1, 44, 1, false, 1, false, 0}, /* 246 */
    {1, 44, 2, false, 1, false, 0}, /* 247 */
    {1, 83, 0, false, 10, false, 0}, /* 248 */
    {2, 33, 0, false, 8, false, 0}, /* 249 */
    {2, 34, 0, false, 8, true, 0}, /* 250 */
    {2, 35, 0, false, 8, false, 0}, /* 251 */
    {2, 37, 0, false, 1, false, 0}, /* 252 */
    {2, 38, 0, false, 8, false, 0}, /* 253 */
    {2, 39, 0, false, 8, true, 0}, /* 254 */
    {2, 40, 0, false, 8, false, 0}, /* 255 */
    {2, 42, 0, false, 1, false, 0}, /* 256 */
    {2, 43, 0, false, 1, false, 0}, /* 257 */
    {2, 43, 1, false, 1, false, 0}, /* 258 */
    {2, 43, 2, false, 1, false, 1}, /* 259 */
    {2, 36, 0, false, 1, false, 0}, /* 260 */
    {2, 36, 1, false, 1, false, 0}, /* 261 */
    {2, 36, 2, false, 1, false, 0}, /* 262 */
    {2, 36, 3, false, 1, false, 0}, /* 263 */
    {2, 36, 4, false, 1, false, 0}, /* 264 */
    {2, 36, 5, false, 1, false, 0}, /* 265 */
    {2, 36, 6, false, 1, false, 0}, /* 266 */
    {2, 36, 7, false, 1, false, 0}, /* 267 */
    {2, 41, 0, false, 1, false, 0}, /* 268 */
    {2, 41, 1, false, 1, false, 0}, /* 269 */
    {2, 41, 2, false, 1, false, 0}, /* 270 */
    {2, 41, 3, false, 1, false, 0}, /* 271 */
    {2, 41, 4, false, 1, false, 0}, /* 272 */
    {2, 41, 5, false, 1, false, 0}, /* 273 */
    {2, 41, 6, false, 1, false, 0}, /* 274 */
    {2, 41, 7, false, 1, false, 0}, /* 275 */
    {2, 44, 0, false, 1, false, 0}, /* 276 */
    {2, 44, 1, false, 1, false, 0}, /* 277 */
    {2, 44, 2, false, 1, false, 0}, /* 278 */
    {2, 44, 3, false, 1, false, 0}, /* 279 */
    {2, 44, 4, false, 1, false, 0}, /* 280 */
    {2, 44, 5, false, 1, false, 0}, /* 281 */
    {2, 44, 6, false, 1, false, 0}, /* 282 */
    {2, 44, 7, false, 1, false, 0}, /* 283 */
    {2, 45, 0, false, 1, false, 0}, /* 284 */
    {2, 64, 0, false, 8, true, 0}, /* 285 */
    {2, 65, 0, false, 8, true, 0}, /* 286 */
    {2, 45, 1, false, 1, false, 0}, /* 287 */
    {2, 45, 2, false, 1, false, 0}, /* 288 */
    {2, 70, 0, false, 32, true, 0}, /* 289 */
    {2, 45, 3, false, 1, false, 0}, /* 290 */
    {2, 45, 4, false, 1, false, 0}, /* 291 */
    {2, 45, 5, false, 1, false, 0}, /* 292 */
    {2, 45, 6, false, 1, false, 0}, /* 293 */
    {2, 45, 7, false, 1, false, 0}, /* 294 */
    {2, 46, 0, false, 1, false, 0}, /* 295 */
    {2, 46, 1, false, 1, false, 0}, /* 296 */
    {2, 46, 2, false, 1, false, 0}, /* 297 */
    {2, 46, 3, false, 1, false, 0}, /* 298 */
    {2, 46, 4, false, 1, false, 0}, /* 299 */
    {2, 46, 5, false, 1, false, 0}, /* 300 */
    {2, 80, 0, false, 8, false, 0}, /* 301 */
    {2, 81, 0, false, 8, false, 0}, /* 302 */
    {2, 46, 6, false, 1, false, 0}, /* 303 */
    {2, 46, 7, false, 1, false, 0}, /* 304 */
    {2, 47, 0, false, 1, false, 0}, /* 305 */
    {2, 47, 1, false, 1, false, 0}, /* 306 */
    {2, 47, 2, false, 1, false, 0}, /* 307 */
    {2, 47, 3, false, 1, false, 0}, /* 308 */
    {2, 47, 4, false, 1, false, 0}, /* 309 */
    {2, 47, 5, false, 1, false, 0}, /* 310 */
    {2, 47, 6, false, 1, false, 0}, /* 311 */
    {2, 47, 7, false, 1, false, 0}, /* 312 */
    {2, 48, 0, false, 1, false, 0}, /* 313 */
    {2, 48, 1, false, 1, false, 0}, /* 314 */
    {2, 48, 2, false, 1, false, 0}, /* 315 */
    {2, 74, 0, false, 1, false, 0}, /* 316 */
    {2, 48, 3, false, 1, false, 0}, /* 317 */
    {2, 48, 4, false, 1, false, 0}, /* 318 */
    {2, 48, 5, false, 1, false, 0}, /* 319 */
    {2, 48, 6, false, 1, false, 0}, /* 320 */
    {2, 48, 7, false, 1, false, 0}, /* 321 */
    {2, 49, 0, false, 1, false, 0}, /* 322 */
    {2, 49, 1, false, 1, false, 0}, /* 323 */
    {2, 49, 2, false, 1, false, 0}, /* 324 */
    {1, 33, 0, false, 8, false, 0}, /* 325 */
};

static struct lgw_spi *reg_spi = NULL;
static uint8_t reg_fpga_version = 0;
static int32_t reg_page = -1;

struct lgw_spi *reg_link(void)
{
    return reg_spi;
}

int reg_field_write(struct lgw_spi *spi, uint8_t target, const lgw_reg *r, int32_t value)
{
    if (r->width == 8 && r->offset == 0)
        return spi_write_byte(spi, target, r->address, (uint8_t)value);
    if (r->width + r->offset <= 8) {
        uint8_t byte = 0;
        int rc = spi_read_byte(spi, target, r->address, &byte);
        const uint8_t mask = (uint8_t)(((1u << r->width) - 1) << r->offset);
        byte = (uint8_t)((byte & ~mask) | (((uint32_t)value << r->offset) & mask));
        rc |= spi_write_byte(spi, target, r->address, byte);
        return rc;
    }
    if (r->width > 8 && r->offset == 0) {
        uint8_t buf[FIELD_BYTES_MAX];
        const int n = (r->width + 7) / 8;
        for (int i = 0; i < n; i++)
            buf[i] = (uint8_t)((uint32_t)value >> (8 * i));
        return lgw_spi_wb(spi, target, r->address, buf, (uint16_t)n);
    }
    LOG(LOG_ERR, "REGISTER SIZE AND OFFSET ARE NOT SUPPORTED");
    return -1;
}

static int32_t sign_extend(uint32_t raw, unsigned width)
{
    if (width >= 32)
        return (int32_t)raw;
    const uint32_t sign = 1u << (width - 1);
    return (int32_t)((raw ^ sign) - sign);
}

int reg_field_read(struct lgw_spi *spi, uint8_t target, const lgw_reg *r, int32_t *value)
{
    uint32_t raw = 0;
    if (r->width + r->offset <= 8) {
        uint8_t byte = 0;
        if (spi_read_byte(spi, target, r->address, &byte) != 0)
            return -1;
        raw = (byte >> r->offset) & ((1u << r->width) - 1);
    } else if (r->offset == 0) {
        uint8_t buf[FIELD_BYTES_MAX] = {0};
        const int n = (r->width + 7) / 8;
        if (lgw_spi_rb(spi, target, r->address, buf, (uint16_t)n) != 0)
            return -1;
        for (int i = 0; i < n; i++)
            raw |= (uint32_t)buf[i] << (8 * i);
        if (r->width < 32)
            raw &= (1u << r->width) - 1;
    } else {
        LOG(LOG_ERR, "REGISTER SIZE AND OFFSET ARE NOT SUPPORTED");
        return -1;
    }
    *value = r->sign ? sign_extend(raw, r->width) : (int32_t)raw;
    return 0;
}

static bool reg_connected(void)
{
    if (reg_spi == NULL || reg_page < 0) {
        LOG(LOG_ERR, "CONCENTRATOR UNCONNECTED");
        return false;
    }
    return true;
}

static bool reg_index_valid(uint16_t index)
{
    if (index >= LGW_REG_NB) {
        LOG(LOG_ERR, "REGISTER NUMBER OUT OF DEFINED RANGE");
        return false;
    }
    return true;
}

int reg_set_page(uint8_t page)
{
    if (!reg_connected())
        return -1;
    page &= REG_PAGE_MASK;
    if (spi_write_byte(reg_spi, LGW_SPI_SX1301, SX1301_ADDR_PAGE, page) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    reg_page = page;
    return 0;
}

/* Switches the page only when the entry lives on another one than the cached page. */
static int reg_follow_page(const lgw_reg *r)
{
    if (r->page != LGW_REG_PAGE_ALL && r->page != reg_page)
        return reg_set_page((uint8_t)r->page);
    return 0;
}

int concentrator_soft_reset(void)
{
    if (!reg_connected())
        return -1;
    if (spi_write_byte(reg_spi, LGW_SPI_SX1301, SX1301_ADDR_PAGE, REG_SOFT_RESET_BYTE) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    reg_page = 0;
    return 0;
}

int reg_write(uint16_t index, int32_t value)
{
    if (!reg_index_valid(index) || !reg_connected())
        return -1;
    if (index == REG_PAGE)
        return reg_set_page((uint8_t)value);
    if (index == REG_SOFT_RESET)
        return (value & 0x01) ? concentrator_soft_reset() : 0;
    const lgw_reg *r = &sx1301_register_table[index];
    if (r->read_only) {
        LOG(LOG_ERR, "TRYING TO WRITE A READ-ONLY REGISTER");
        return -1;
    }
    if (reg_follow_page(r) != 0)
        return -1;
    if (reg_field_write(reg_spi, LGW_SPI_SX1301, r, value) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    return 0;
}

int reg_read(uint16_t index, int32_t *value)
{
    if (value == NULL)
        return -1;
    if (!reg_index_valid(index) || !reg_connected())
        return -1;
    const lgw_reg *r = &sx1301_register_table[index];
    if (reg_follow_page(r) != 0)
        return -1;
    if (reg_field_read(reg_spi, LGW_SPI_SX1301, r, value) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    return 0;
}

bool reg_burst_valid(const void *data, uint16_t length)
{
    if (data == NULL)
        return false;
    if (length == 0) {
        LOG(LOG_ERR, "BURST OF NULL LENGTH");
        return false;
    }
    return true;
}

/* The register a burst starts at; null after logging. */
static const lgw_reg *reg_burst_entry(uint16_t index, const void *data, uint16_t length)
{
    if (!reg_burst_valid(data, length) || !reg_index_valid(index) || !reg_connected())
        return NULL;
    return &sx1301_register_table[index];
}

int reg_write_burst(uint16_t index, const uint8_t *data, uint16_t length)
{
    const lgw_reg *r = reg_burst_entry(index, data, length);
    if (!r)
        return -1;
    if (r->read_only) {
        LOG(LOG_ERR, "TRYING TO BURST WRITE A READ-ONLY REGISTER");
        return -1;
    }
    if (reg_follow_page(r) != 0)
        return -1;
    if (lgw_spi_wb(reg_spi, LGW_SPI_SX1301, r->address, data, length) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER BURST WRITE");
        return -1;
    }
    return 0;
}

int reg_read_burst(uint16_t index, uint8_t *data, uint16_t length)
{
    const lgw_reg *r = reg_burst_entry(index, data, length);
    if (!r)
        return -1;
    if (reg_follow_page(r) != 0)
        return -1;
    if (lgw_spi_rb(reg_spi, LGW_SPI_SX1301, r->address, data, length) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER BURST READ");
        return -1;
    }
    return 0;
}

int concentrator_connect(bool spi_only, uint32_t tx_notch_freq)
{
    if (reg_spi == NULL && lgw_spi_open(&reg_spi) != 0) {
        LOG(LOG_DEBUG, "ERROR CONNECTING CONCENTRATOR");
        return -1;
    }
    if (spi_only) {
        LOG(LOG_DEBUG, "success connecting the concentrator");
        return 0;
    }
    uint8_t version = 0;
    if (spi_read_byte(reg_spi, LGW_SPI_FPGA, FPGA_ADDR_VERSION, &version) != 0) {
        LOG(LOG_DEBUG, "ERROR READING VERSION REGISTER");
        return -1;
    }
    if (version == 0) {
        LOG(LOG_ERR, "No FPGA detected");
        return -1;
    }
    if (version != 31 && version != 33) {
        LOG(LOG_ERR, "FPGA version not supported (v%u)", version);
        return -1;
    }
    reg_fpga_version = version;
    LOG(LOG_NOTICE, "detected FPGA with SPI mux header (v%u)", version);
    if (spi_write_byte(reg_spi, LGW_SPI_FPGA, FPGA_ADDR_CONTROL, 1) != 0 ||
        spi_write_byte(reg_spi, LGW_SPI_FPGA, FPGA_ADDR_CONTROL, 0) != 0) {
        LOG(LOG_ERR, "SPI ERROR DURING REGISTER WRITE");
        return -1;
    }
    if (fpga_configure(tx_notch_freq) != 0) {
        LOG(LOG_DEBUG, "ERROR CONFIGURING FPGA");
        return -1;
    }
    uint8_t chip = 0;
    if (spi_read_byte(reg_spi, LGW_SPI_SX1301, SX1301_ADDR_VERSION, &chip) != 0) {
        LOG(LOG_DEBUG, "ERROR READING CHIP VERSION REGISTER");
        return -1;
    }
    if (chip != SX1301_CHIP_VERSION) {
        LOG(LOG_ERR, "NOT EXPECTED CHIP VERSION (v%u)", chip);
        return -1;
    }
    if (spi_write_byte(reg_spi, LGW_SPI_SX1301, SX1301_ADDR_PAGE, 0) != 0) {
        LOG(LOG_DEBUG, "ERROR WRITING PAGE REGISTER");
        return -1;
    }
    reg_page = 0;
    LOG(LOG_DEBUG, "success connecting the concentrator");
    return 0;
}

int concentrator_disconnect(void)
{
    if (reg_spi == NULL) {
        LOG(LOG_WARNING, "concentrator was already disconnected");
        return -1;
    }
    lgw_spi_close(reg_spi);
    reg_spi = NULL;
    LOG(LOG_DEBUG, "success disconnecting the concentrator");
    return 0;
}

int fpga_get_version(uint8_t *version)
{
    if (reg_fpga_version == 0) {
        LOG(LOG_WARNING, "Invalid FPGA version, platform may be uninitialized");
        return -1;
    }
    *version = reg_fpga_version;
    return 0;
}

int reg_check(FILE *stream)
{
    if (reg_spi == NULL || reg_page < 0) {
        fprintf(stream, "ERROR: CONCENTRATOR UNCONNECTED\n");
        LOG(LOG_ERR, "CONCENTRATOR UNCONNECTED");
        return -1;
    }
    fprintf(stream, "Start of register verification\n");
    for (int i = 0; i < LGW_REG_NB; i++) {
        const lgw_reg *r = &sx1301_register_table[i];
        int32_t v = 0;
        reg_read((uint16_t)i, &v);
        const char *verdict = v == r->dflt ? "+++MATCH+++" : "###MISMATCH###";
        if (r->sign)
            fprintf(stream, "%s reg number %d read: %d (%x) default: %d (%x)\n", verdict, i, v, (unsigned)v, r->dflt,
                    (unsigned)r->dflt);
        else
            fprintf(stream, "%s reg number %d read: %u (%x) default: %u (%x)\n", verdict, i, (unsigned)v, (unsigned)v,
                    (unsigned)r->dflt, (unsigned)r->dflt);
    }
    fprintf(stream, "End of register verification\n");
    return 0;
}
