#pragma once
// The tools' names for the client library's blocking intake connection (logsys-send
// drives one connection and reports each message's outcome as its exit status).
#include <logsys/connection.h>

using logsys::SendResult;
using logsys::SendStatus;
using logsys::SendStatusExitCode;
using logsys::SendStatusName;
using logsys::UniqueFd;
using CHostClient = logsys::Connection;
