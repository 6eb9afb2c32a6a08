/*
 * Looks up one key at a time in a borrowed JSON object and copies its value into the caller's
 * variable. The setters get a type-checked pointer from get(), convert, then log what was stored.
 * An absent, mistyped or refused key leaves the variable as it was, so defaults must be set
 * beforehand.
 */
#include "config_reader.h"

#include "log.h"

ConfigReader::ConfigReader(const json &obj, std::string path, Narrowing narrowing)
    : obj_(obj), path_(std::move(path)), narrowing_(narrowing)
{
}

bool ConfigReader::set_bool(const char *key, bool *member) const
{
    const json *v = boolean(key);
    if (v == nullptr)
        return false;
    *member = v->get<bool>();
    LOG(LOG_DEBUG, "Value \"%s\" configured to: %s", name(key).c_str(), *member ? "true" : "false");
    return true;
}

bool ConfigReader::set_single(const char *key, float *member) const
{
    const json *v = number(key);
    if (v == nullptr)
        return false;
    *member = static_cast<float>(v->get<double>());
    // Logs the stored float, not the file's double: 0.1 shows as 0.1000000015.
    shown(key, static_cast<double>(*member));
    return true;
}

bool ConfigReader::set_double(const char *key, double *member) const
{
    const json *v = number(key);
    if (v == nullptr)
        return false;
    *member = v->get<double>();
    shown(key, *member);
    return true;
}

bool ConfigReader::db_fits(const char *key) const
{
    const json *v = number(key);
    if (v == nullptr)
        return false;
    const double value = v->get<double>();
    if (value >= -CONFIG_DB_LIMIT && value <= CONFIG_DB_LIMIT)
        return true;
    LOG(LOG_ERR, "Invalid value for \"%s\": %.10g, must be in [%.10g;%.10g]", name(key).c_str(), value,
        -CONFIG_DB_LIMIT, CONFIG_DB_LIMIT);
    // Stays set for the reader's lifetime, so one check after the last key is enough.
    refused_ = true;
    return false;
}

bool ConfigReader::set_single_db(const char *key, float *member) const
{
    // The range is tested on the double, before narrowing; a missing or mistyped key stops here,
    // so its warning appears once.
    return db_fits(key) && set_single(key, member);
}

bool ConfigReader::set_double_db(const char *key, double *member) const
{
    return db_fits(key) && set_double(key, member);
}

void ConfigReader::shown(const char *key, double value) const
{
    LOG(LOG_DEBUG, "Value \"%s\" configured to: %.10g", name(key).c_str(), value);
}

bool ConfigReader::fits(const char *key, double value, double min, double max) const
{
    // Truncating first matches the later conversion: for 0 to 255, 255.9 passes as 255 and -0.5 as
    // zero, while 256 is refused.
    const double whole = trunc(value);
    if (whole >= min && whole <= max)
        return true;
    LOG(LOG_ERR, "Invalid value for \"%s\": %.10g, must be in [%.10g;%.10g]", name(key).c_str(), value, min, max);
    refused_ = true;
    return false;
}

std::string ConfigReader::name(const char *key) const { return path_.empty() ? key : path_ + "." + key; }

const ConfigReader::json *ConfigReader::get(const char *key, json::value_t type) const
{
    auto it = obj_.find(key);
    if (it == obj_.end())
        return nullptr;
    // number_float stands for any number, so an integer literal such as 5 also suits a float
    // member.
    const bool ok = type == json::value_t::number_float ? it->is_number() : it->type() == type;
    if (!ok) {
        LOG(LOG_WARNING, "Wrong data type for \"%s\"", name(key).c_str());
        return nullptr;
    }
    return &*it;
}
