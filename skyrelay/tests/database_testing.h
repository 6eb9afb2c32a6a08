// Helpers shared by the uplink backlog tests: a private directory, a look at the file through a
// connection of its own, uplink builders and a full text form of a message for comparisons.
#pragma once

#include "message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace database_testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs SQL on the file through a connection of its own; each result row as its columns joined
// by '|' (NULL as "NULL"), like the sqlite3 shell prints them. Fails the test on an error.
std::vector<std::string> rows(const std::string& path, const std::string& sql);
// The same for statements without result; false (and the SQLite text in `error`) on failure.
bool execute(const std::string& path, const std::string& sql, std::string* error = nullptr);
// The output of the sqlite3 shell run with these arguments on the file.
std::string shell(const std::string& path, const std::string& arguments);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::string fixture(const std::string& name);

// Every field of the message, presence included, one per line.
std::string describe(const message::uplink::Variant& message);
std::string describe(const std::vector<message::uplink::Variant>& messages);
// The message as it reads back after the file was opened again: every recv_time 0.
message::uplink::Variant without_recv_time(message::uplink::Variant message);

// A LoRa uplink with data and one radio with a demodulator.
message::lora::Uplink lora(uint32_t message_id, const std::string& payload = "\x40\x01\x02\x03\x04",
                           int64_t recv_time = 1000);
message::gfsk::Uplink fsk(uint32_t message_id, const std::string& payload = "\xca\xfe", int64_t recv_time = 1000);
std::vector<uint32_t> ids(const std::vector<message::uplink::Variant>& messages);

} // namespace database_testing
