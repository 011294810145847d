#pragma once
// The store key logsys-inspect reads values under, taken from the service's own
// configuration file so an operator need not copy it by hand.
#include <string>

// Reads "StoreKey" from a service configuration file (one JSON object; its lines are
// joined without their line ends, as the service reads it). An absent key gives the
// default (kDefaultStoreKey). False with a reason when the file cannot be read or is not a
// JSON object.
bool ReadStoreKeyFromConfig(const std::string& strPath, std::string& strKey,
                            std::string& strError);
