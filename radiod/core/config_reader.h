/*
 * Reading the members of one object of a JSON configuration file: a member of the wrong type is
 * warned about and ignored, a member taken is logged at debug level, and numbers are converted
 * toward zero to 32 bits, saturating, then narrowed to the member: cut to its width (the small-cell
 * files' rule, which keeps the low bytes), or refused when the member cannot hold it (300 in an
 * 8-bit member is neither 44 nor 255: an error line names the key and the member's range, the
 * member keeps its value, and refused() tells the caller to refuse the file). Every back-end's
 * reader of its own object uses it.
 */
#ifndef RADIOD_CONFIG_READER_H
#define RADIOD_CONFIG_READER_H

#include <stdint.h>

#include <math.h>

#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "saturate.h"

/* No offset, gain or loss of a receiver or an antenna comes near this many dB; beyond it a value is
 * a mistake, which would reach the published RSSI (1e39 is infinite as a float). */
#define CONFIG_DB_LIMIT 256.0

class ConfigReader {
public:
    using json = nlohmann::ordered_json;

    enum class Narrowing { cut, refuse };

    /* path names the object in log lines ("lbt_cfg"); empty for a top-level object. */
    ConfigReader(const json &obj, std::string path, Narrowing narrowing = Narrowing::cut);

    /* The member when present with the right type; a warning when present with another. */
    const json *number(const char *key) const { return get(key, json::value_t::number_float); }
    const json *boolean(const char *key) const { return get(key, json::value_t::boolean); }
    const json *string(const char *key) const { return get(key, json::value_t::string); }
    const json *object(const char *key) const { return get(key, json::value_t::object); }
    const json *array(const char *key) const { return get(key, json::value_t::array); }

    /* Each sets *member and returns true when the member was present with the right type. */
    bool set_bool(const char *key, bool *member) const;
    bool set_single(const char *key, float *member) const;
    bool set_double(const char *key, double *member) const;
    /* The same for a number of dB (an RSSI offset, a gain, a loss) that must lie within
     * [-CONFIG_DB_LIMIT; CONFIG_DB_LIMIT]: else the error line, the member keeps its value and
     * refused() is true, whatever the narrowing. */
    bool set_single_db(const char *key, float *member) const;
    bool set_double_db(const char *key, double *member) const;
    template <typename T> bool set_unsigned(const char *key, T *member) const
    {
        static_assert(std::is_unsigned<T>::value, "unsigned member");
        const json *v = number(key);
        if (v == nullptr)
            return false;
        if (narrowing_ == Narrowing::refuse &&
            !fits(key, v->get<double>(), 0, static_cast<double>(std::numeric_limits<T>::max())))
            return false;
        *member = static_cast<T>(saturate_u32(v->get<double>()));
        shown(key, static_cast<double>(*member));
        return true;
    }
    template <typename T> bool set_signed(const char *key, T *member) const
    {
        static_assert(std::is_signed<T>::value, "signed member");
        const json *v = number(key);
        if (v == nullptr)
            return false;
        if (narrowing_ == Narrowing::refuse &&
            !fits(key, v->get<double>(), static_cast<double>(std::numeric_limits<T>::min()),
                  static_cast<double>(std::numeric_limits<T>::max())))
            return false;
        *member = static_cast<T>(saturate_i32(v->get<double>()));
        shown(key, static_cast<double>(*member));
        return true;
    }
    /* The debug line of a number taken. */
    void shown(const char *key, double value) const;
    /* Whether value, toward zero, lies in [min, max]; else the error line, and refused() is true. */
    bool fits(const char *key, double value, double min, double max) const;
    /* A value was refused since the reader was made (Narrowing::refuse, or fits). */
    bool refused() const { return refused_; }
    /* The member's name as the log lines give it: path.key, or key. */
    std::string name(const char *key) const;

private:
    const json *get(const char *key, json::value_t type) const;
    /* Whether the number at key lies within the dB limit (logged and refused when not); false
     * also when it is absent or of another type (warned). */
    bool db_fits(const char *key) const;

    const json &obj_;
    std::string path_;
    Narrowing narrowing_;
    mutable bool refused_ = false;
};

#endif
