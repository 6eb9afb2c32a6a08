/* What radiod-brevan's GPS receiver sends, byte for byte (NMEA sentences, the binary UBX frames a
 * u-blox receiver mixes in, noise): read from a descriptor as the GPS thread reads it, each
 * complete sentence taken as the thread takes it (type, GGA position into the statistics). */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "core.h"
#include "fuzz_file.h"
#include "gps_reader.h"
#include "gps_thread.h"
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    util_set_log_level(LOG_EMERG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzFile file;
    file.hold(data, size);
    /* A descriptor of its own: the reader starts at the first byte and ends at the last. */
    const int fd = open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("fuzz: GPS input");
        abort();
    }
    statistic stats{};
    core c{};
    c.statistic = &stats;
    gps_reader r;
    gps_reader_reset(&r);
    for (;;) {
        const int got = gps_reader_read(&r, fd, 0);
        if (got == GPS_READ_SENTENCE) {
            if (r.length > GPS_SENTENCE_MAX || r.sentence[r.length] != '\0')
                abort();
            core_gps_take_sentence(&c, r.sentence, r.length);
        } else if (got == GPS_READ_ERROR) {
            break;
        }
    }
    close(fd);
    return 0;
}
