/* The contract between the web host and an extension library it loads.
 *
 * The host dlopens the library, calls GetExtensionVersion once, then HttpExtensionProc once per request
 * on the request's own thread (calls block; several run at the same time), and TerminateExtension once
 * before it unloads the library. The request body is handed over whole; the extension writes the status
 * line's code with its header lines first and the body after. A short answer is sent whole when
 * HttpExtensionProc returns; a long one is sent while the extension writes it, so a write may wait for
 * the client. Strings are zero-terminated bytes as they came off the wire. */
#ifndef QX_EXTENSION_ABI_H
#define QX_EXTENSION_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_ABI_VERSION 1u
#define QX_DESCRIPTION_LEN 256

/* HttpExtensionProc results. */
#define QX_STATUS_SUCCESS 1u
#define QX_STATUS_ERROR 4u

typedef struct qx_version {
  uint32_t abi_version; /* filled by the extension: QX_ABI_VERSION */
  char description[QX_DESCRIPTION_LEN];
} qx_version;

typedef struct qx_ecb qx_ecb;

/* Copies a value into buf (zero-terminated). On a buffer too small returns 0 and sets *size to the
 * bytes needed, terminator included; on an unknown name returns 0 and sets *size to 0. */
typedef int (*qx_get_value_fn)(void* conn, const char* name, char* buf, uint32_t* size);
/* Appends body bytes to the answer; returns 1 on success, 0 once the client is gone or has stopped
 * reading (the rest of the answer would be lost: stop writing). A write of 0 bytes sends nothing and
 * returns 0 once the client has closed its side of the connection. */
typedef int (*qx_write_fn)(void* conn, const void* buf, uint32_t size);
/* Sets the status code and the header lines ("Name: value\r\n" each, may be empty); at most once,
 * before any body byte. Returns 1 on success. */
typedef int (*qx_send_headers_fn)(void* conn, int status, const char* headers);

struct qx_ecb {
  uint32_t size;        /* sizeof(qx_ecb) as the host knows it */
  uint32_t abi_version; /* QX_ABI_VERSION */
  void* conn;           /* host's handle of this request; pass back to the callbacks */
  const char* method;
  const char* path_info;    /* the part of the path after the mount point, "/test" */
  const char* query_string; /* raw, without "?"; "" when none */
  const char* content_type; /* "" when none */
  uint64_t content_length;
  const unsigned char* data; /* the whole body, content_length bytes */
  /* Server variables: REQUEST_METHOD, URL, PATH_INFO, QUERY_STRING, SCRIPT_NAME, REMOTE_ADDR,
   * REMOTE_HOST, REMOTE_PORT, SERVER_NAME, SERVER_PORT, SERVER_PROTOCOL, HTTPS ("on"/"off"),
   * CONTENT_TYPE, CONTENT_LENGTH, SERVER_CONNECTION_LIMIT (the connections the host serves at once), and
   * HTTP_<NAME> for any request header (upper case, "-" as "_"). */
  qx_get_value_fn get_server_variable;
  /* A request header by its name, compared ignoring case. */
  qx_get_value_fn get_header;
  qx_write_fn write_client;
  qx_send_headers_fn send_headers;
};

/* The three exports every extension provides. */
typedef int (*qx_get_extension_version_fn)(qx_version* ver);
typedef uint32_t (*qx_http_extension_proc_fn)(qx_ecb* ecb);
typedef int (*qx_terminate_extension_fn)(uint32_t flags);

#define QX_EXPORT_GET_VERSION "GetExtensionVersion"
#define QX_EXPORT_PROC "HttpExtensionProc"
#define QX_EXPORT_TERMINATE "TerminateExtension"

#ifdef __cplusplus
}
#endif

#endif
