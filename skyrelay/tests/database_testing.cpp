/*
 * Gives database tests temporary directories, raw access to a database file, sample uplinks and a
 * text form of messages. rows() and execute() open a fresh connection for each call and close it
 * before returning, so the code under test is seen from outside and no lock of theirs outlives the
 * call. Messages are compared as the strings that describe() builds; where receive times may
 * differ, without_recv_time() is applied to both sides first.
 */
#include "database_testing.h"
#include "lora_uplink.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <iomanip>
#include <sstream>
#include <unistd.h>

namespace database_testing {

// An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so it needs a
// writable, null-terminated copy of the pattern, and the final name is read back from that buffer.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/backlog-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // FTW_DEPTH visits the contents before their directory, which remove() can delete only when
    // empty. FTW_PHYS keeps the walk from following symbolic links, so their targets survive. The
    // first removal that fails returns non-zero and ends the walk.
    nftw(
        path_.c_str(),
        [](const char* name, const struct stat*, int, struct FTW*) { return ::remove(name); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

namespace {

struct Handle {
    sqlite3* db = nullptr;
    explicit Handle(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_busy_timeout(db, 2000);
    }
    // Closing the last connection to a database in write-ahead mode normally checkpoints the log
    // and deletes it, so even a query through rows() can change the files on disk.
    ~Handle() { sqlite3_close(db); }
};

} // namespace

// Returns one string per result row, with the columns joined by '|': SELECT 1, NULL, 'a' gives
// "1|NULL|a". A NULL column and the text 'NULL' therefore look the same.
std::vector<std::string> rows(const std::string& path, const std::string& sql) {
    Handle handle(path);
    std::vector<std::string> out;
    char* error = nullptr;
    int rc = sqlite3_exec(
        handle.db, sql.c_str(),
        [](void* data, int n, char** values, char**) {
            std::string row;
            for (int i = 0; i < n; ++i) {
                if (i != 0)
                    row += '|';
                row += values[i] != nullptr ? values[i] : "NULL";
            }
            static_cast<std::vector<std::string>*>(data)->push_back(row);
            return 0;
        },
        &out, &error);
    // A failed query marks the test as failed but does not end it; the rows gathered before the
    // error are still returned.
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    return out;
}

// Unlike rows(), a failure here does not fail the test, so tests can provoke errors on purpose. On
// success the error text, when asked for, is set to empty.
bool execute(const std::string& path, const std::string& sql, std::string* error) {
    Handle handle(path);
    char* text = nullptr;
    int rc = sqlite3_exec(handle.db, sql.c_str(), nullptr, nullptr, &text);
    if (error != nullptr)
        *error = text != nullptr ? text : "";
    sqlite3_free(text);
    return rc == SQLITE_OK;
}

// The quotes keep a path with spaces in one piece, so the path itself must hold no single quote;
// the arguments reach the shell as given and need their own quoting. Output is read to its end
// before pclose, since a child blocked on a full pipe would never exit.
std::string shell(const std::string& path, const std::string& arguments) {
    std::string command = "sqlite3 '" + path + "' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string fixture(const std::string& name) { return read_file(std::string(DATABASE_FIXTURES) + "/" + name); }

namespace {

std::string bytes(const std::string& b) {
    std::ostringstream out;
    out << '[' << b.size() << "]";
    // Going through unsigned char prevents sign extension: byte ff prints as "ff", not "ffffffff".
    // The width is set for every byte because it lasts for one output only.
    for (unsigned char c : b)
        out << ' ' << std::hex << std::setw(2) << std::setfill('0') << unsigned(c);
    return out.str();
}

template <class T>
std::string opt(const std::optional<T>& v) {
    if (!v)
        return "absent";
    std::ostringstream out;
    // Nine significant digits are enough to tell any two different float values apart.
    out << std::setprecision(9) << *v;
    return out.str();
}

std::string time(const std::optional<message::Time>& t) {
    if (!t)
        return "absent";
    return "format " + std::to_string(t->format) + " time " + std::to_string(t->time) + " us " +
           opt(t->microseconds);
}

void data(std::ostream& out, const message::uplink::AbstractData& d) {
    out << "  recv_time " << d.recv_time << "\n  payload " << bytes(d.payload) << "\n  frequency "
        << opt(d.frequency) << "\n  crc " << d.crc << "\n";
}

void demodulator(std::ostream& out, const message::uplink::AbstractRadioDemodulator& d) {
    out << "    recv_time " << d.recv_time << "\n    counter " << d.counter << "\n    time " << time(d.time)
        << "\n    rssi " << opt(d.rssi) << "\n";
}

} // namespace

std::string describe(const message::uplink::Variant& message) {
    std::ostringstream out;
    out << std::setprecision(9);
    if (const auto* lora = std::get_if<message::lora::Uplink>(&message)) {
        out << "lora " << lora->message_id << " has_data " << lora->has_data << "\n";
        data(out, lora->data);
        out << "  bandwidth " << lora->data.bandwidth << " sf " << lora->data.spreading_factor << " cr "
            << lora->data.coding_rate << "\n";
        for (const auto& radio : lora->radios) {
            out << " radio " << radio.radio_id << " has_demodulator " << radio.has_demodulator << "\n";
            demodulator(out, radio.demodulator);
            const auto& snr = radio.demodulator.snr;
            out << "    snr " << (snr ? std::to_string(snr->snr) + " max " + opt(snr->max) + " min " + opt(snr->min)
                                      : std::string("absent"))
                << "\n";
            if (!radio.localization) {
                out << "    localization absent\n";
                continue;
            }
            const auto& l = *radio.localization;
            out << "    localization recv_time " << l.recv_time << " nanoseconds ";
            if (!l.nanoseconds)
                out << "absent";
            else if (const auto* e = std::get_if<std::string>(&*l.nanoseconds))
                out << "encrypted " << bytes(*e);
            else
                out << "decrypted " << std::get<uint32_t>(*l.nanoseconds);
            out << " rssi " << opt(l.rssi) << " sd " << opt(l.standard_deviation) << " offset "
                << opt(l.frequency_offset) << " status " << opt(l.status) << " version " << opt(l.version)
                << " delta " << opt(l.delta_alternate) << "\n";
        }
    } else if (const auto* fsk = std::get_if<message::gfsk::Uplink>(&message)) {
        out << "fsk " << fsk->message_id << " has_data " << fsk->has_data << "\n";
        data(out, fsk->data);
        out << "  bandwidth " << fsk->data.bandwidth << " bitrate " << fsk->data.bitrate << "\n";
        for (const auto& radio : fsk->radios) {
            out << " radio " << radio.radio_id << " has_demodulator " << radio.has_demodulator << "\n";
            demodulator(out, radio.demodulator);
        }
    } else {
        // Other alternatives print no content, so two different ones compare as equal.
        out << "event\n";
    }
    return out.str();
}

std::string describe(const std::vector<message::uplink::Variant>& messages) {
    std::string out;
    for (const auto& m : messages)
        out += describe(m);
    return out;
}

// Works on its own copy, so the caller's message keeps its times. Only the recv_time fields are
// cleared; the demodulator's optional time still counts in a comparison.
message::uplink::Variant without_recv_time(message::uplink::Variant message) {
    if (auto* lora = std::get_if<message::lora::Uplink>(&message)) {
        lora->data.recv_time = 0;
        for (auto& radio : lora->radios) {
            radio.demodulator.recv_time = 0;
            if (radio.localization)
                radio.localization->recv_time = 0;
        }
    } else if (auto* fsk = std::get_if<message::gfsk::Uplink>(&message)) {
        fsk->data.recv_time = 0;
        for (auto& radio : fsk->radios)
            radio.demodulator.recv_time = 0;
    }
    return message;
}

message::lora::Uplink lora(uint32_t message_id, const std::string& payload, int64_t recv_time) {
    return lora_uplink({message_id, payload, recv_time, 5, 0x000011, 123456, -100.5f, 7.5f});
}

// The data and the single radio get the same recv_time; everything but the three arguments is
// fixed, so equal arguments give equal descriptions.
message::gfsk::Uplink fsk(uint32_t message_id, const std::string& payload, int64_t recv_time) {
    message::gfsk::Uplink uplink;
    uplink.message_id = message_id;
    uplink.has_data = true;
    uplink.data.recv_time = recv_time;
    uplink.data.payload = payload;
    uplink.data.frequency = 868800000;
    uplink.data.crc = 0;
    uplink.data.bandwidth = 3;
    uplink.data.bitrate = 50000;
    message::gfsk::Radio radio;
    radio.radio_id = 0x000001;
    radio.has_demodulator = true;
    radio.demodulator.recv_time = recv_time;
    radio.demodulator.counter = 42;
    radio.demodulator.rssi = -110.0f;
    uplink.radios.push_back(radio);
    return uplink;
}

// Keeps order and duplicates but skips messages that are neither LoRa nor FSK, so the result can
// be shorter than the input.
std::vector<uint32_t> ids(const std::vector<message::uplink::Variant>& messages) {
    std::vector<uint32_t> out;
    for (const auto& m : messages) {
        if (const auto* lora = std::get_if<message::lora::Uplink>(&m))
            out.push_back(lora->message_id);
        else if (const auto* fsk = std::get_if<message::gfsk::Uplink>(&m))
            out.push_back(fsk->message_id);
    }
    return out;
}

} // namespace database_testing
