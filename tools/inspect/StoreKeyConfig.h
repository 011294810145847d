#pragma once
// The store key logsys-inspect reads values under, taken from the service's own
// configuration file so an operator need not copy it by hand.
#include <cstdint>
#include <string>

// Reads "StoreKey" from a service configuration file (one JSON object; its lines are
// joined without their line ends, as the service reads it). An absent key gives the
// default (kDefaultStoreKey). False with a reason when the file cannot be read or is not a
// JSON object.
bool ReadStoreKeyFromConfig(const std::string& strPath, std::string& strKey,
                            std::string& strError);

// The configuration keys the folder report shows: "MaxDiskUsage" (0 when absent or not
// above 0, as the service then uses its default) and "RedactUsers" (equals 1). False with
// a reason as for ReadStoreKeyFromConfig.
bool ReadReportKeysFromConfig(const std::string& strPath, int64_t& nMaxDiskUsage,
                              bool& bRedactUsers, std::string& strError);

// "RedactSalt" of the service's settings file (Qt's INI form: a "RedactSalt=" line), at
// strPath; empty when the file or the line is not there.
std::string ReadRedactSalt(const std::string& strPath);
// Where the service keeps its settings for this user:
// "$XDG_CONFIG_HOME/Unknown Organization/logsysd.ini" (default ~/.config/...).
std::string DefaultSettingsPath();
