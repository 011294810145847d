/* The one export macro of liblogsys-client. The library is built with hidden visibility, so
 * only what carries LOGSYS_CLIENT_API is part of its binary interface; the same macro is
 * harmless in a host that includes the headers. */
#ifndef LOGSYS_CLIENT_EXPORT_H
#define LOGSYS_CLIENT_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define LOGSYS_CLIENT_API __attribute__((visibility("default")))
#else
#define LOGSYS_CLIENT_API
#endif

#endif /* LOGSYS_CLIENT_EXPORT_H */
