/*
 * kez.h - the public interface of libkez.
 *
 * libkez is the common base of every process of the service stack: client
 * applications (KEZC), the service (KEZS), device daemons (KEZD) and the
 * management client (KEZM). It gives them one status vocabulary, a debug
 * flag word and a log sink, a TLV message codec, an IPC operations vector
 * with a Unix-socket and TCP transport, a memory vector and small helpers.
 *
 * Conventions
 *  - Status codes. Operations that can fail return a kez_status_t. The values
 *    KEZ_SUCCESS (1) and KEZ_SUCCESS_IN_PROCESS (0) mean success; errors are
 *    0x100 and up. kez_success() tells them apart, kez_status_string() names
 *    them. Data goes out through pointer arguments.
 *  - Ownership. The caller owns every connection context from open to close,
 *    every builder buffer, every message handed out by receive, every copy
 *    made by kez_parse_tlv_data(), and its bitmasks and lists. The library
 *    owns the registered vector records, the log state and the messages
 *    queued on a context. Blocks the caller receives come from calloc() and
 *    go back with free() or, for message bytes, with kez_free_z().
 *  - Zeroizing release. kez_free_z() wipes a buffer's counted bytes before
 *    it frees it, then nulls the caller's pointer and zeroes its count.
 *  - Threads. The log sink serialises itself with |mutex1|. Everything else
 *    (debug flags aside, which change atomically) is plain process-wide
 *    state: set it up before starting threads, and use each context, builder
 *    buffer and message from one thread at a time.
 *  - Pointers. Unless a function says that an argument may be null, it must
 *    be valid. Functions that check a pointer say what they return for null.
 *  - Logging. kez_platform_debug() posts records to the POSIX message queue
 *    "/kezdbgQ" when the call's flag word meets kez_debug_flags.
 */
#ifndef KEZ_H
#define KEZ_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* kez_difftime() reads a struct timespec as two signed 64-bit fields, whole
 * seconds then nanoseconds. 64-bit targets lay it out so; a 32-bit target's
 * C library does only with 64-bit time: build with -D_TIME_BITS=64
 * -D_FILE_OFFSET_BITS=64, as kez.pc and the CMake package's kez::kez say
 * there. A caller with another layout does not compile. */
#if defined(__cplusplus)
static_assert(sizeof(struct timespec) == 16,
              "kez.h needs a 16-byte struct timespec: build with -D_TIME_BITS=64 "
              "-D_FILE_OFFSET_BITS=64");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(struct timespec) == 16,
               "kez.h needs a 16-byte struct timespec: build with -D_TIME_BITS=64 "
               "-D_FILE_OFFSET_BITS=64");
#endif

/* The library's version: the one place it is kept. The build, kez.pc, the
 * CMake package and the packages take it from here; the soname follows the
 * major version. */
#define KEZ_VERSION_MAJOR 1
#define KEZ_VERSION_MINOR 0
#define KEZ_VERSION_PATCH 0

#if defined(__GNUC__)
#define KEZ_EXPORT __attribute__((visibility("default")))
#define KEZ_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KEZ_EXPORT
#define KEZ_PRINTF(fmt, args)
#endif

#if defined(__cplusplus)
#define KEZ_NOEXCEPT noexcept
extern "C" {
#else
#define KEZ_NOEXCEPT
#endif

/* ------------------------------------------------------------------------
 * Status codes
 * ------------------------------------------------------------------------ */

/* Every status code, as X(name, value, cxx): the constant and its value, and
 * its name in C++ (kez::status::cxx in kez/status.hpp: the name without its
 * "KEZ_ERROR_" or "KEZ_" prefix, in lower case). The one list behind the
 * enum below, the names that kez_status_string() returns, kez::status, the
 * kez tool's list and the Python package's table. */
#define KEZ_STATUS_MAP(X)                                                                      \
    X(KEZ_SUCCESS_IN_PROCESS, 0x000, success_in_process)                                       \
    X(KEZ_SUCCESS, 0x001, success)                                                             \
    X(KEZ_ERROR_NO_SESSION, 0x100, no_session)                                                 \
    X(KEZ_ERROR_NO_DEVICE, 0x101, no_device)                                                   \
    X(KEZ_ERROR_INVALID_COMMAND, 0x102, invalid_command)                                       \
    X(KEZ_ERROR_INVALID_PARM, 0x103, invalid_parm)                                             \
    X(KEZ_ERROR_TLV, 0x104, tlv)                                                               \
    X(KEZ_ERROR_DEVICE_TIMEOUT, 0x105, device_timeout)                                         \
    X(KEZ_ERROR_NO_RESOURCES, 0x106, no_resources)                                             \
    X(KEZ_ERROR_NO_PERMISSION, 0x107, no_permission)                                           \
    X(KEZ_ERROR_UNSPECIFIED, 0x108, unspecified)                                               \
    X(KEZ_ERROR_UNSUPPORTED_COMMAND, 0x109, unsupported_command)                               \
    X(KEZ_ERROR_INIT_REQUIRED, 0x10A, init_required)                                           \
    X(KEZ_ERROR_TLV_DATA, 0x10B, tlv_data)                                                     \
    X(KEZ_ERROR_SRP_NOT_REGISTERED, 0x10C, srp_not_registered)                                 \
    X(KEZ_ERROR_SSL_CRYPTO_FAILURE, 0x10D, ssl_crypto_failure)                                 \
    X(KEZ_ERROR_FILE_TOO_SMALL, 0x10E, file_too_small)                                         \
    X(KEZ_ERROR_FILENAME_NOT_CREATED, 0x10F, filename_not_created)                             \
    X(KEZ_ERROR_FILE_OPEN_FAILURE, 0x110, file_open_failure)                                   \
    X(KEZ_ERROR_FILE_WRITE_FAILURE, 0x111, file_write_failure)                                 \
    X(KEZ_ERROR_FILE_READ_FAILURE, 0x112, file_read_failure)                                   \
    X(KEZ_ERROR_DEVICE_NOT_AUTHENTICATED, 0x200, device_not_authenticated)                     \
    X(KEZ_ERROR_DEVICE_AUTH_FAILURE, 0x201, device_auth_failure)                               \
    X(KEZ_ERROR_DEVICE_ALREADY_REGISTERED, 0x300, device_already_registered)                   \
    X(KEZ_ERROR_DEVICE_NOT_REGISTERED, 0x301, device_not_registered)                           \
    X(KEZ_ERROR_DEVICE_FIPS_MODE_FAILED, 0x302, device_fips_mode_failed)                       \
    X(KEZ_ERROR_DEVICE_UPGRADE_TOO_MANY_APPS, 0x303, device_upgrade_too_many_apps)             \
    X(KEZ_ERROR_APP_NOT_REGISTERED, 0x400, app_not_registered)                                 \
    X(KEZ_ERROR_APP_ALREADY_REGISTERED, 0x401, app_already_registered)                         \
    X(KEZ_ERROR_APP_NOT_PROVISIONED_FOR_DEVICE, 0x402, app_not_provisioned_for_device)         \
    X(KEZ_ERROR_SESSION_NOT_AUTHENTICATED, 0x500, session_not_authenticated)                   \
    X(KEZ_ERROR_SESSION_AUTH_FAILURE, 0x501, session_auth_failure)                             \
    X(KEZ_ERROR_SESSION_MAX, 0x502, session_max)                                               \
    X(KEZ_ERROR_SESSION_INVALID_KEY, 0x503, session_invalid_key)                               \
    X(KEZ_ERROR_IPC_TIMEOUT, 0x600, ipc_timeout)                                               \
    X(KEZ_ERROR_IPC_BAD_MSG, 0x601, ipc_bad_msg)                                               \
    X(KEZ_ERROR_IPC_CLOSED, 0x602, ipc_closed)                                                 \
    X(KEZ_ERROR_IPC_NOT_REGISTERED, 0x603, ipc_not_registered)                                 \
    X(KEZ_ERROR_PLATFORM_FAILURE, 0x604, platform_failure)                                     \
    X(KEZ_ERROR_DEVICE_OPERATION_FAIL, 0x700, device_operation_fail)                           \
    X(KEZ_ERROR_NO_OBJECT, 0x701, no_object)                                                   \
    X(KEZ_ERROR_DUPLICATE_OBJECT, 0x702, duplicate_object)                                     \
    X(KEZ_ERROR_SIGN_VERIFY_FAIL, 0x703, sign_verify_fail)                                     \
    X(KEZ_ERROR_SO_NO_STORE_MEMORY, 0x704, so_no_store_memory)                                 \
    X(KEZ_ERROR_SO_NOT_OWNER, 0x705, so_not_owner)                                             \
    X(KEZ_ERROR_SO_OBJECT_SIZE_EXCEEDED, 0x706, so_object_size_exceeded)                       \
    X(KEZ_ERROR_SO_OBJECT_NOT_CREATED, 0x707, so_object_not_created)                           \
    X(KEZ_ERROR_CRYPTO_OP_FAIL, 0x708, crypto_op_fail)                                         \
    X(KEZ_ERROR_UNSUPPORTED_HASH_ALGO, 0x709, unsupported_hash_algo)                           \
    X(KEZ_ERROR_INCORRECT_KEY_TYPE, 0x70A, incorrect_key_type)                                 \
    X(KEZ_ERROR_NO_DEVICE_SUPPORT, 0x70B, no_device_support)                                   \
    X(KEZ_ERROR_APP_ALREADY_BIND, 0x70C, app_already_bind)                                     \
    X(KEZ_ERROR_NOT_FOUND, 0x70D, not_found)                                                   \
    X(KEZ_ERROR_DUP_CTX, 0x70E, dup_ctx)                                                       \
    X(KEZ_ERROR_CRYPTO_INTEGRITY_FAIL, 0x70F, crypto_integrity_fail)                           \
    X(KEZ_ERROR_UNSUPPORTED_CERT, 0x710, unsupported_cert)                                     \
    X(KEZ_ERROR_UNSUPPORTED_CERT_CHAIN, 0x711, unsupported_cert_chain)                         \
    X(KEZ_ERROR_SO_NAME_TOO_LONG, 0x712, so_name_too_long)                                     \
    X(KEZ_ERROR_SO_NAME_NOT_ALLOWED, 0x713, so_name_not_allowed)                               \
    X(KEZ_ERROR_VELK_EXISTS, 0x714, velk_exists)                                               \
    X(KEZ_ERROR_VELK_DNE, 0x715, velk_dne)                                                     \
    X(KEZ_ERROR_SO_SYNC_SIZE_EXCEEDED, 0x716, so_sync_size_exceeded)                           \
    X(KEZ_ERROR_SO_SYNC_INVALID_EXPORT, 0x717, so_sync_invalid_export)                         \
    X(KEZ_ERROR_SO_SYNC_IMPORT_KEY, 0x718, so_sync_import_key)                                 \
    X(KEZ_ERROR_MAX_PEER_CERTS_REACHED, 0x719, max_peer_certs_reached)                         \
    X(KEZ_ERROR_PEER_ALREADY_REGISTERED, 0x720, peer_already_registered)                       \
    X(KEZ_ERROR_NO_EXT_CB_REGISTERED, 0x721, no_ext_cb_registered)                             \
    X(KEZ_ERROR_EXT_DEVICE_OPERATION_FAIL, 0x722, ext_device_operation_fail)                   \
    X(KEZ_ERROR_DEVICE_BUSY, 0x723, device_busy)                                               \
    X(KEZ_ERROR_SO_NO_EXT_STORE_MEMORY, 0x724, so_no_ext_store_memory)                         \
    X(KEZ_ERROR_RSA_MSG_SIZE_EXCEEDED, 0x725, rsa_msg_size_exceeded)                           \
    X(KEZ_ERROR_RSA_CRYPTO_FAILURE, 0x726, rsa_crypto_failure)                                 \
    X(KEZ_ERROR_EC_CRYPTO_FAILURE, 0x727, ec_crypto_failure)                                   \
    X(KEZ_ERROR_SYM_CRYPTO_FAILURE, 0x728, sym_crypto_failure)                                 \
    X(KEZ_ERROR_INCORRECT_KEY_PARM, 0x729, incorrect_key_parm)                                 \
    X(KEZ_ERROR_INVALID_APP, 0x730, invalid_app)                                               \
    X(KEZ_ERROR_DEVICE_READ_FAILURE, 0x800, device_read_failure)                               \
    X(KEZ_ERROR_DEVICE_READ_CHECKSUM_FAILURE, 0x801, device_read_checksum_failure)             \
    X(KEZ_ERROR_DEVICE_WRITE_FAILURE, 0x802, device_write_failure)                             \
    X(KEZ_ERROR_DEVICE_CODE_FAIL, 0x803, device_code_fail)                                     \
    X(KEZ_ERROR_DEVICE_VERIFY_FAIL, 0x804, device_verify_fail)                                 \
    X(KEZ_ERROR_DEVICE_PARAMETER_INVALID, 0x805, device_parameter_invalid)                     \
    X(KEZ_ERROR_EXT_FEATURE_UNSUPPORTED, 0x806, ext_feature_unsupported)                       \
    X(KEZ_ERROR_IMGSIGN_OBJECT_EMPTY, 0x807, imgsign_object_empty)                             \
    X(KEZ_ERROR_DEVICE_CREATE_FAILURE, 0x808, device_create_failure)                           \
    X(KEZ_ERROR_DEVICE_USER_ADD_FAILURE, 0x809, device_user_add_failure)                       \
    X(KEZ_ERROR_DEVICE_USER_DELETE_FAILURE, 0x80A, device_user_delete_failure)                 \
    X(KEZ_ERROR_DEVICE_GEN_PIN_FAILURE, 0x80B, device_gen_pin_failure)                         \
    X(KEZ_ERROR_DEVICE_READING_RU_MAP, 0x80C, device_reading_ru_map)                           \
    X(KEZ_ERROR_DEVICE_KDF_NOT_FOUND, 0x80D, device_kdf_not_found)                             \
    X(KEZ_ERROR_DEVICE_KEYPAIR_FAILURE, 0x80E, device_keypair_failure)                         \
    X(KEZ_ERROR_DEVICE_SESION_INIT_FAILURE, 0x80F, device_sesion_init_failure)                 \
    X(KEZ_ERROR_DEVICE_ADMIN_LOGIN_FAILURE, 0x810, device_admin_login_failure)                 \
    X(KEZ_ERROR_DEVICE_OPEN_FAILURE, 0x811, device_open_failure)                               \
    X(KEZ_ERROR_DEVICE_PLATFORM_FAILURE, 0x812, device_platform_failure)                       \
    X(KEZ_ERROR_DEVICE_ENABLE_OBJECTNAMING_FAILURE, 0x813, device_enable_objectnaming_failure) \
    X(KEZ_ERROR_DEVICE_USER_LOOKUP_FAILURE, 0x814, device_user_lookup_failure)                 \
    X(KEZ_ERROR_DEVICE_ESPI_FAILURE, 0x815, device_espi_failure)                               \
    X(KEZ_ERROR_DEVICE_DELETE_FAILURE, 0x816, device_delete_failure)                           \
    X(KEZ_ERROR_DEVICE_FW_UPGRADE_FAILURE, 0x817, device_fw_upgrade_failure)                   \
    X(KEZ_ERROR_DEVICE_SO_FAILURE, 0x818, device_so_failure)                                   \
    X(KEZ_ERROR_DEVICE_UEFI_FAILURE, 0x819, device_uefi_failure)                               \
    X(KEZ_ERROR_DEVICE_IMGSIGN_FAILURE, 0x820, device_imgsign_failure)                         \
    X(KEZ_ERROR_DEVICE_ADMIN_LOGIN_NO_SELK, 0x821, device_admin_login_no_selk)                 \
    X(KEZ_ERROR_DEVICE_KDF_CHANGED, 0x822, device_kdf_changed)                                 \
    X(KEZ_ERROR_ATTEST_SIZE_EXCEEDED, 0x850, attest_size_exceeded)                             \
    X(KEZ_ERROR_DEVICE_TPM2_FAILURE, 0x851, device_tpm2_failure)                               \
    X(KEZ_ERROR_DEVICE_PCR_FAILURE, 0x852, device_pcr_failure)                                 \
    X(KEZ_ERROR_DEVICE_REPEAT, 0x853, device_repeat)                                           \
    X(KEZ_ERROR_APP_UNREGISTERED, 0x900, app_unregistered)                                     \
    X(KEZ_ERROR_DEVICE_UNREGISTERED, 0x901, device_unregistered)                               \
    X(KEZ_ERROR_KEZS_SET_DEBUG_LEVEL, 0x950, kezs_set_debug_level)                             \
    X(KEZ_ERROR_KEZD_SET_DEBUG_LEVEL, 0x951, kezd_set_debug_level)                             \
    X(KEZ_ERROR_INVALID_DEBUG_LEVEL, 0x952, invalid_debug_level)                               \
    X(KEZ_ERROR_DEVICE_OID_NOT_FOUND, 0x953, device_oid_not_found)

enum kez_status_code {
/* NOLINTNEXTLINE(bugprone-macro-parentheses): |name| is the enumerator itself. */
#define KEZ_STATUS_ENUM_(name, value, cxx) name = value,
    KEZ_STATUS_MAP(KEZ_STATUS_ENUM_)
#undef KEZ_STATUS_ENUM_
};

/* A status code: one of the values above. */
typedef uint32_t kez_status_t;

/* 1 when |code| is KEZ_SUCCESS or KEZ_SUCCESS_IN_PROCESS, else 0. */
KEZ_EXPORT int kez_success(uint32_t code) KEZ_NOEXCEPT;
/* The name of |code| ("KEZ_ERROR_TLV"), or "ERROR: no string defined for this
 * error" for a value that is no code. A static string, never null. */
KEZ_EXPORT const char *kez_status_string(uint32_t code) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Debug levels
 *
 * A debug flag word: component field in bits 28-31, continuation bit 25,
 * library levels in bits 12-16, level bits 0-4.
 * ------------------------------------------------------------------------ */

#define KEZ_DBG_COMP_MASK 0xF0000000u
#define KEZ_DBG_CONT 0x02000000u
#define KEZ_DBG_LIB_MASK 0x0001F000u
#define KEZ_DBG_LEVEL_MASK 0x0000FFFFu

#define KEZ_DBG_BIT_ERR 0x01u
#define KEZ_DBG_BIT_WARN 0x02u
#define KEZ_DBG_BIT_INFO 0x04u
#define KEZ_DBG_BIT_ALL 0x08u
#define KEZ_DBG_BIT_HB 0x10u

#define KEZ_DBG_COMP_KEZD 0x10000000u
#define KEZ_DBG_COMP_KEZS 0x20000000u
#define KEZ_DBG_COMP_KEZM 0x40000000u
#define KEZ_DBG_COMP_KEZC 0x80000000u

#define KEZ_DBG_LIB_DFLT 0x00001000u
#define KEZ_DBG_LIB_ERR 0x00002000u
#define KEZ_DBG_LIB_WARN 0x00004000u
#define KEZ_DBG_LIB_INFO 0x00008000u
#define KEZ_DBG_LIB_VERB 0x00010000u

#define KEZD_DBG_OFF 0x10000000u
#define KEZD_DBG_ERR_ALL 0x10000001u
#define KEZD_DBG_WARN_ALL 0x10000003u
#define KEZD_DBG_INFO_ALL 0x10000007u
#define KEZD_DBG_ALL 0x1000000Fu
#define KEZD_DBG_HB 0x10000010u

#define KEZS_DBG_OFF 0x20000000u
#define KEZS_DBG_ERR_ALL 0x20000001u
#define KEZS_DBG_WARN_ALL 0x20000003u
#define KEZS_DBG_INFO_ALL 0x20000007u
#define KEZS_DBG_ALL 0x2000000Fu
#define KEZS_DBG_HB 0x20000010u

#define KEZM_DBG_ERR_ALL 0x40000001u
#define KEZM_DBG_WARN_ALL 0x40000003u
#define KEZM_DBG_INFO_ALL 0x40000007u
#define KEZM_DBG_ALL 0x4000000Fu

#define KEZC_DBG_ERR_ALL 0x80000001u
#define KEZC_DBG_WARN_ALL 0x80000003u
#define KEZC_DBG_INFO_ALL 0x80000007u
#define KEZC_DBG_ALL 0x8000000Fu

/* The process's debug flag word; 0 at load. Change it with the setters. */
KEZ_EXPORT extern uint32_t kez_debug_flags;

/* The name of the whole word |level| ("KEZD_DBG_INFO_ALL"), or "ERROR: no
 * string defined for this debug level". A static string, never null. */
KEZ_EXPORT const char *kez_debug_level_string(uint32_t level) KEZ_NOEXCEPT;
/* KEZ_SUCCESS when |level| is valid for |component| (a KEZ_DBG_COMP_* word),
 * KEZ_ERROR_INVALID_PARM when either is 0, else KEZ_ERROR_INVALID_DEBUG_LEVEL. */
KEZ_EXPORT kez_status_t kez_validate_debug_level(uint32_t component, uint32_t level) KEZ_NOEXCEPT;
/* Sets |bits| in kez_debug_flags, atomically. */
KEZ_EXPORT void kez_set_debug_level(uint32_t bits) KEZ_NOEXCEPT;
/* Clears |bits| in kez_debug_flags, atomically. */
KEZ_EXPORT void kez_clear_debug_level(uint32_t bits) KEZ_NOEXCEPT;
/* The current kez_debug_flags. */
KEZ_EXPORT uint32_t kez_get_debug_level(void) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Log sink
 * ------------------------------------------------------------------------ */

/* Formats a record from |format| (printf-style, ending in "\n") and posts it
 * to "/kezdbgQ" when |flags| meets kez_debug_flags: a shared component bit, a
 * shared level bit, and KEZ_DBG_BIT_ALL only when the process has it. Flags
 * with KEZ_DBG_CONT join pieces into one line. Returns 1 when the call passed
 * the filter, 0 when it did not, or when the lock or the queue failed; a
 * null |format| does nothing and returns 0. A call that the filter drops
 * never opens the queue. A queue that cannot be opened, or a record that
 * finds no memory, is said once on standard error (again only after the
 * queue opened or memory was had in between), never on standard output. A
 * queue the sink creates gets mode 0622 whatever the umask, so that every
 * user's processes can post to it and only its owner reads the records. A
 * record that cannot be posted (the queue full or closed, no memory) is
 * counted; the next post is preceded by a warning record of the sink's own,
 * "****** Records lost since the last one posted: N ******". */
KEZ_EXPORT int kez_platform_debug(uint32_t flags, const char *format, ...) KEZ_NOEXCEPT
    KEZ_PRINTF(2, 3);

/* Log state, guarded by |mutex1|: the queue descriptor (-1 while closed), the
 * last record that was no repeat, and how often it has repeated since. */
KEZ_EXPORT extern int cli_mq;
KEZ_EXPORT extern pthread_mutex_t mutex1;
KEZ_EXPORT extern char last_message[320];
KEZ_EXPORT extern int repeat_count;
/* Kept for callers that expect it; the library never reads or writes it. */
KEZ_EXPORT extern FILE *kez_log_fp;

/* ------------------------------------------------------------------------
 * Memory vector and zeroizing release
 * ------------------------------------------------------------------------ */

typedef void *(*kez_mem_alloc_fn)(uint64_t size);
typedef void (*kez_mem_free_fn)(void *block);

/* The memory operations vector. Either slot may be null (empty). */
typedef struct kez_mem_ops {
    kez_mem_alloc_fn alloc; /* a block of at least |size| bytes, or null */
    kez_mem_free_fn free;   /* releases a block that |alloc| gave out */
} kez_mem_ops;

/* The registered vector, owned by the library; null until registration. */
KEZ_EXPORT extern kez_mem_ops *kez_mem_vec;

/* Registers |alloc| and |free| in a new vector record, releasing the old one.
 * KEZ_SUCCESS, or KEZ_ERROR_NO_RESOURCES (the process is then unregistered). */
KEZ_EXPORT kez_status_t kez_register_mem_cb(kez_mem_alloc_fn alloc,
                                            kez_mem_free_fn free) KEZ_NOEXCEPT;
/* A block of |size| bytes from the vector, its bytes zeroed; null when no
 * vector or alloc slot is registered or the allocation failed. */
KEZ_EXPORT void *kez_alloc(uint64_t size) KEZ_NOEXCEPT;
/* Gives |block| back through the vector; does nothing without a free slot. */
KEZ_EXPORT void kez_free(void *block) KEZ_NOEXCEPT;
/* The Linux allocate operation: a zero-filled heap block, or null. */
KEZ_EXPORT void *kez_linux_mem_alloc(uint64_t size) KEZ_NOEXCEPT;
/* The Linux release operation: frees |block| (may be null). */
KEZ_EXPORT void kez_linux_mem_free(void *block) KEZ_NOEXCEPT;
/* Wipes the first |count| bytes of |buffer| in a way no compiler removes;
 * a null buffer or a count of 0 does nothing. Returns KEZ_SUCCESS. */
KEZ_EXPORT kez_status_t kez_zeroize_buffer(void *buffer, uint32_t count) KEZ_NOEXCEPT;
/* Wipes *|count| bytes of the heap block *|buffer|, frees it, sets *|buffer|
 * to null and *|count| to 0. Either address may be null: a null |count|
 * frees without wiping. Returns KEZ_SUCCESS. */
KEZ_EXPORT kez_status_t kez_free_z(uint8_t **buffer, uint32_t *count) KEZ_NOEXCEPT;
/* kez_free_z() with the count passed by value (not written back). */
KEZ_EXPORT kez_status_t kez_free_z_presl(uint8_t **buffer, uint32_t count) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Bitmask and linked list
 * ------------------------------------------------------------------------ */

/* Makes a bitmask of bits 0 to |highest| (at most 255) in *|bitmask|, a heap
 * block the caller frees with kez_free_bitmask(). KEZ_SUCCESS,
 * KEZ_ERROR_INVALID_PARM (|highest| above 255, or |bitmask| null) or
 * KEZ_ERROR_NO_RESOURCES; *|bitmask| is null on failure. */
KEZ_EXPORT kez_status_t kez_init_bitmask(uint8_t **bitmask, uint32_t highest) KEZ_NOEXCEPT;
/* Sets |bit|. KEZ_SUCCESS, or KEZ_ERROR_INVALID_PARM for a null bitmask or a
 * bit above its highest. */
KEZ_EXPORT kez_status_t kez_set_bitmask(uint8_t *bitmask, uint32_t bit) KEZ_NOEXCEPT;
/* 1 when |bit| is set; 0 when it is clear, out of range or |bitmask| null. */
KEZ_EXPORT int kez_check_bitmask(const uint8_t *bitmask, uint32_t bit) KEZ_NOEXCEPT;
/* Frees a bitmask; null frees nothing. */
KEZ_EXPORT void kez_free_bitmask(uint8_t *bitmask) KEZ_NOEXCEPT;

/* One node of a singly linked list of caller pointers. */
typedef struct kez_link_list {
    void *data;                 /* the caller's pointer; never freed by the list */
    struct kez_link_list *next; /* the next node, null at the last */
} kez_link_list;

/* A new one-node list holding |data|, or null when no memory is left. */
KEZ_EXPORT kez_link_list *kez_link_list_create(void *data) KEZ_NOEXCEPT;
/* Inserts a node for |data| right after |node|; returns it, or null when
 * |node| is null or no memory is left. The nodes that followed |node| follow
 * the new one: inserting in the middle of a list keeps the whole list, and
 * inserting after the last node appends. */
KEZ_EXPORT kez_link_list *kez_link_list_insert(kez_link_list *node, void *data) KEZ_NOEXCEPT;
/* Unlinks and frees |node| from the list at |head| (the head itself is never
 * removed). KEZ_SUCCESS, or KEZ_ERROR_UNSPECIFIED when either is null. */
KEZ_EXPORT kez_status_t kez_link_list_remove(kez_link_list *head, kez_link_list *node) KEZ_NOEXCEPT;
/* Frees every node from |head| on (may be null), none of their data. */
KEZ_EXPORT void kez_link_list_delete_all(kez_link_list *head) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Small helpers
 * ------------------------------------------------------------------------ */

enum kez_rand_format {
    KEZ_RAND_FMT_DIGITS = 0, /* "0" to "9" */
    KEZ_RAND_FMT_ALNUM = 1,  /* "0" to "9", "A" to "Z" */
    KEZ_RAND_FMT_ALPHA = 2   /* "A" to "Z" */
};

/* 1 when |path| can be opened for reading, else 0. */
KEZ_EXPORT int32_t does_file_exist(const char *path) KEZ_NOEXCEPT;
/* The next process-wide transaction id: 1 first, wrapping to 0 after
 * 0xFFFFFFFF. Distinct across threads. */
KEZ_EXPORT uint32_t kez_get_trans_id(void) KEZ_NOEXCEPT;
/* |a| minus |b| in whole milliseconds (each truncated first), as the low 32
 * bits of the exact difference. 0 when either is null. */
KEZ_EXPORT int32_t kez_difftime(const struct timespec *a, const struct timespec *b) KEZ_NOEXCEPT;
/* Converts |size| random bytes into |size| characters (no terminator) in a
 * new heap block at *|out| that the caller frees. Each byte, read as signed,
 * maps to |remainder by the base|, so a few characters of each range come
 * up slightly less often than the others.
 * KEZ_SUCCESS; KEZ_ERROR_INVALID_PARM for null |rand| or |out| or a size of 0
 * (*|out| untouched), or an unknown |format| (*|out| then holds the
 * unconverted copy); KEZ_ERROR_NO_RESOURCES with *|out| null. */
KEZ_EXPORT kez_status_t kez_rand_to_chars(const uint8_t *rand, uint8_t **out, uint32_t size,
                                          uint32_t format) KEZ_NOEXCEPT;
/* Compares |s1| with |s2| over at most |count| characters of |s1| and the
 * characters that follow them: below, at or above 0 as |s1| sorts before,
 * equal to or after |s2|, so STRNCMP("adminX", "admin", 5) is above 0. |s1|
 * is read no further than its terminator or the character after |count|. A
 * refused comparison (a null string, a count of 0 or a negative count) is
 * never 0. */
KEZ_EXPORT int32_t STRNCMP(const char *s1, const char *s2, int32_t count) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Big-endian field primitives
 *
 * Each reads or writes one field at the byte pointer *|cursor| and advances
 * it by the field's width: the put functions write |value| most significant
 * byte first, the get functions return the unsigned value read. They check
 * nothing: the field must lie inside a live buffer.
 * ------------------------------------------------------------------------ */

KEZ_EXPORT void putbyte(uint8_t **cursor, uint8_t value) KEZ_NOEXCEPT;
KEZ_EXPORT uint8_t getbyte(uint8_t **cursor) KEZ_NOEXCEPT;
KEZ_EXPORT void put2bytes(uint8_t **cursor, uint16_t value) KEZ_NOEXCEPT;
KEZ_EXPORT uint16_t get2bytes(uint8_t **cursor) KEZ_NOEXCEPT;
KEZ_EXPORT void put4bytes(uint8_t **cursor, uint32_t value) KEZ_NOEXCEPT;
KEZ_EXPORT uint32_t get4bytes(uint8_t **cursor) KEZ_NOEXCEPT;
KEZ_EXPORT void put8bytes(uint8_t **cursor, uint64_t value) KEZ_NOEXCEPT;
KEZ_EXPORT uint64_t get8bytes(uint8_t **cursor) KEZ_NOEXCEPT;
/* Reads a number |length| bytes wide (1, 2, 4 or 8); any other length logs
 * an error and returns UINT64_MAX with the cursor unmoved. */
KEZ_EXPORT uint64_t get_numeric_bytes(uint8_t **cursor, uint32_t length) KEZ_NOEXCEPT;
/* |value| with its four bytes reversed. */
KEZ_EXPORT uint32_t be_to_le_uint32(uint32_t value) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * TLV builder
 *
 * An element is a 4-byte big-endian tag, a 4-byte big-endian length and the
 * value. A builder buffer is a heap block whose first 4 bytes hold its
 * capacity (big-endian), then the elements; *|cursor| is the first free
 * byte. The caller makes the first block (calloc, put4bytes of its size,
 * cursor at +4); appends grow it in 256-byte steps, replacing the block and
 * moving the cursor, and wipe the old block. Results: KEZ_SUCCESS,
 * KEZ_ERROR_INVALID_PARM or KEZ_ERROR_NO_RESOURCES (nothing changed).
 * ------------------------------------------------------------------------ */

/* Appends an element of |length| bytes copied from |data| (may be null when
 * |length| is 0). A null |data| with a length above 0, or a source that
 * overlaps the element, is refused with KEZ_ERROR_INVALID_PARM; nothing is
 * written. */
KEZ_EXPORT kez_status_t put_tlv_data(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                                     uint32_t length, const void *data) KEZ_NOEXCEPT;
/* Append an element whose value is |value|, big-endian, 1, 2, 4 or 8 bytes
 * long by its type. */
KEZ_EXPORT kez_status_t put_tlv_uint8(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                                      uint8_t value) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t put_tlv_uint16(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                                       uint16_t value) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t put_tlv_uint32(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                                       uint32_t value) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t put_tlv_uint64(uint8_t **buffer, uint8_t **cursor, uint32_t tag,
                                       uint64_t value) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * TLV readers
 *
 * The readers are not told where the message ends: check that 8 bytes of
 * head, then the value's length, remain before each call.
 * ------------------------------------------------------------------------ */

/* Reads an element's head into *|tag| and *|length|; the cursor moves 8
 * bytes. KEZ_SUCCESS, or KEZ_ERROR_INVALID_PARM (nothing read) for a null
 * |cursor|, a null *|cursor| or a null output. */
KEZ_EXPORT kez_status_t get_tl(uint8_t **cursor, uint32_t *tag, uint32_t *length) KEZ_NOEXCEPT;
/* Read a whole number element as wide as *|value| into *|tag| and *|value|.
 * KEZ_SUCCESS; KEZ_ERROR_INVALID_PARM for a null |cursor|, *|cursor| or
 * output (nothing read), or when the length
 * is not the width (*|tag| is then set, *|value| untouched and the cursor
 * stands at the value). */
KEZ_EXPORT kez_status_t get_tlv_uint8(uint8_t **cursor, uint32_t *tag, uint8_t *value) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t get_tlv_uint16(uint8_t **cursor, uint32_t *tag,
                                       uint16_t *value) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t get_tlv_uint32(uint8_t **cursor, uint32_t *tag,
                                       uint32_t *value) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t get_tlv_uint64(uint8_t **cursor, uint32_t *tag,
                                       uint64_t *value) KEZ_NOEXCEPT;
/* Copies a |length|-byte value from |source| into a new heap block at *|dest|
 * (which must be null: KEZ_ERROR_TLV_DATA and a "Duplicate" record
 * otherwise, *|dest| and *|out_length| unchanged) and sets *|out_length|.
 * A length of 0 is KEZ_SUCCESS with a "Zero len tlv" record and takes no
 * block, whatever *|dest| holds: an empty value is never a duplicate. It sets
 * *|out_length| to 0 when *|dest| is null, and leaves a copy already held
 * and its length as they are (so that their release still wipes the copy).
 * No memory gives KEZ_ERROR_NO_RESOURCES; a null |out_length|, or a null
 * |dest| or |source| with a length above 0, gives KEZ_ERROR_INVALID_PARM. No
 * cursor moves: the caller advances its own by |length|. The caller releases
 * the copy with kez_free_z(dest, out_length). */
KEZ_EXPORT kez_status_t kez_parse_tlv_data(uint32_t length, const uint8_t *source, uint8_t **dest,
                                           uint32_t *out_length) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * IPC types and operations vector
 * ------------------------------------------------------------------------ */

/* Every IPC type, as X(name, value, pair, text): the enumerator and its
 * value, the peer pair whose connector opens it (KEZ_IPC_PAIR_MAP) and the
 * printable name that kez_ipc_type_string() gives. The one list behind the
 * enum below, the names, the validity test, the pairs' rules and the kez
 * tool's type words. Each odd type is synchronous, the even type after it
 * its asynchronous twin over the same pair. */
#define KEZ_IPC_TYPE_MAP(X)                                \
    X(KEZC_TO_KEZS_SYNC, 1, client, "sync KEZC to KEZS")   \
    X(KEZC_TO_KEZS_ASYNC, 2, client, "async KEZC to KEZS") \
    X(KEZM_TO_KEZS_SYNC, 3, mgmt, "sync KEZM to KEZS")     \
    X(KEZM_TO_KEZS_ASYNC, 4, mgmt, "async KEZM to KEZS")   \
    X(KEZS_TO_KEZD_SYNC, 5, device, "sync KEZS to KEZD")   \
    X(KEZS_TO_KEZD_ASYNC, 6, device, "async KEZS to KEZD") \
    X(KEZS_TO_KEZC_ASYNC, 7, server, "async KEZS to KEZC")

/* Every peer pair, as X(pair, connector, listener, prefix, form): the
 * component that connects and the one that listens, and the local path the
 * listener binds: |prefix|, then by |form| the socket-name suffix (suffix),
 * the connector's NAME, "_" and the suffix (name_and_suffix), or the NAME
 * alone (name). */
#define KEZ_IPC_PAIR_MAP(X)                                           \
    X(client, KEZC, KEZS, "/var/run/kezs_client_listener_", suffix)   \
    X(mgmt, KEZM, KEZS, "/var/run/kezs_mgmt_listener_", suffix)       \
    X(device, KEZS, KEZD, "/var/run/kezd_listener_", name_and_suffix) \
    X(server, KEZS, KEZC, "/var/run/kezc_server_listener_", name)

/* The pairs that may connect over TCP, as X(pair, tag, address, port): the
 * settings of each, named by |tag| (below), and their defaults. A pair not
 * listed here is always local. */
#define KEZ_IPC_TCP_PAIR_MAP(X)        \
    X(client, kezc, 0x7F000001u, 7000) \
    X(mgmt, kezm, 0x7F000001u, 7001)   \
    X(device, kezd, 0x7F000001u, 7002)

enum kez_ipc_type {
/* NOLINTNEXTLINE(bugprone-macro-parentheses): |name| is the enumerator itself. */
#define KEZ_IPC_TYPE_ENUM_(name, value, pair, text) name = value,
    KEZ_IPC_TYPE_MAP(KEZ_IPC_TYPE_ENUM_)
#undef KEZ_IPC_TYPE_ENUM_
};

/* A queued received message: 24 bytes where pointers are 8 bytes (x86-64,
 * arm64, s390x), |size| at offset 16; 12 bytes where they are 4 (armhf),
 * |size| at offset 8. */
typedef struct kez_ipc_msg {
    struct kez_ipc_msg *next; /* the next newer message, null at the tail */
    uint8_t *data;            /* heap block of exactly |size| bytes */
    int32_t size;             /* message length in bytes */
} kez_ipc_msg;

/* A connection context, owned by the caller from open to close: 16 bytes
 * where pointers are 8 bytes, 12 where they are 4; |msg_queue| at offset 8
 * on both. */
typedef struct kez_ipc_ctx {
    int32_t fd;             /* the connected socket */
    uint32_t ipc_type;      /* the IPC type given to open */
    kez_ipc_msg *msg_queue; /* oldest message not yet handed out, or null */
} kez_ipc_ctx;

typedef kez_status_t (*kez_ipc_init_fn)(uint32_t type, const char *name, kez_ipc_ctx **ctx);
typedef kez_status_t (*kez_ipc_cleanup_fn)(kez_ipc_ctx **ctx);
typedef kez_status_t (*kez_ipc_open_fn)(uint32_t type, const char *name, kez_ipc_ctx **ctx);
typedef kez_status_t (*kez_ipc_close_fn)(kez_ipc_ctx **ctx);
typedef kez_status_t (*kez_ipc_send_fn)(kez_ipc_ctx *ctx, const uint8_t *buffer, uint32_t length);
typedef kez_status_t (*kez_ipc_receive_fn)(kez_ipc_ctx *ctx, uint32_t timeout_ms, uint8_t **message,
                                           int32_t *length);

/* The IPC operations vector. Any slot may be null (empty); its dispatcher
 * then returns KEZ_ERROR_IPC_NOT_REGISTERED. */
typedef struct kez_ipc_ops {
    kez_ipc_init_fn init;       /* clears *ctx; logs */
    kez_ipc_cleanup_fn cleanup; /* clears *ctx; closes nothing */
    kez_ipc_open_fn open;       /* connects and stores a new context; may block */
    kez_ipc_close_fn close;     /* discards the queue, closes, frees, nulls *ctx */
    kez_ipc_send_fn send;       /* sends a builder buffer's elements as one frame */
    kez_ipc_receive_fn receive; /* waits up to timeout_ms, hands out a message copy */
} kez_ipc_ops;

/* The registered vector, owned by the library; null until registration. */
KEZ_EXPORT extern kez_ipc_ops *kez_ipc_vec;

/* The printable name of |type| ("sync KEZC to KEZS"), or "invalid IPC type". */
KEZ_EXPORT const char *kez_ipc_type_string(uint32_t type) KEZ_NOEXCEPT;
/* |type| when it is an IPC type (1 to 7), else 0. */
KEZ_EXPORT uint32_t kez_ipc_validate_type(uint32_t type) KEZ_NOEXCEPT;
/* Registers the six operations in a new vector record, releasing the old one.
 * KEZ_SUCCESS, or KEZ_ERROR_NO_RESOURCES (the process is then unregistered). */
KEZ_EXPORT kez_status_t kez_register_ipc_cb(kez_ipc_init_fn init, kez_ipc_cleanup_fn cleanup,
                                            kez_ipc_open_fn open, kez_ipc_close_fn close,
                                            kez_ipc_send_fn send,
                                            kez_ipc_receive_fn receive) KEZ_NOEXCEPT;
/* The dispatchers: each calls its registered operation and returns its
 * result, or KEZ_ERROR_IPC_NOT_REGISTERED when there is none. */
KEZ_EXPORT kez_status_t kez_ipc_init(uint32_t type, const char *name,
                                     kez_ipc_ctx **ctx) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t kez_ipc_cleanup(kez_ipc_ctx **ctx) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t kez_ipc_open(uint32_t type, const char *name,
                                     kez_ipc_ctx **ctx) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t kez_ipc_close(kez_ipc_ctx **ctx) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t kez_ipc_send(kez_ipc_ctx *ctx, const uint8_t *buffer,
                                     uint32_t length) KEZ_NOEXCEPT;
KEZ_EXPORT kez_status_t kez_ipc_receive(kez_ipc_ctx *ctx, uint32_t timeout_ms, uint8_t **message,
                                        int32_t *length) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Endpoint settings
 *
 * Read by open each time a connection is opened. Addresses and ports are
 * in host byte order. The setters store their value unchecked, to take
 * effect at the next open; the getters return the stored value.
 * ------------------------------------------------------------------------ */

#define KEZ_IPC_PROTO_LOCAL 0x1u /* Unix-domain socket under /var/run/ */
#define KEZ_IPC_PROTO_TCP 0x2u   /* TCP to the pair's address and port */

/* The settings of each pair of KEZ_IPC_TCP_PAIR_MAP, by its tag (kezc,
 * kezm, kezd), each a variable with a setter and a getter:
 *   TAG_ipc_protocol   uint32_t, KEZ_IPC_PROTO_* bits; default LOCAL
 *                      set_TAG_ipc_protocol(), get_TAG_ipc_protocol()
 *   kez_ipc_TAG_addr   uint32_t IPv4 address of the TCP peer; default in the map
 *                      set_kez_ipc_TAG_addr(), get_kez_ipc_TAG_addr()
 *   kez_ipc_TAG_port   uint16_t TCP port of the peer; default in the map
 *                      set_kez_ipc_TAG_port(), get_kez_ipc_TAG_port()
 * so that kezc_ipc_protocol, set_kez_ipc_kezm_port() and
 * get_kez_ipc_kezd_addr() are among them. */
#define KEZ_IPC_SETTINGS_DECL_(pair_, tag, default_address, default_port)     \
    KEZ_EXPORT extern uint32_t tag##_ipc_protocol;                            \
    KEZ_EXPORT extern uint32_t kez_ipc_##tag##_addr;                          \
    KEZ_EXPORT extern uint16_t kez_ipc_##tag##_port;                          \
    KEZ_EXPORT void set_##tag##_ipc_protocol(uint32_t protocol) KEZ_NOEXCEPT; \
    KEZ_EXPORT uint32_t get_##tag##_ipc_protocol(void) KEZ_NOEXCEPT;          \
    KEZ_EXPORT void set_kez_ipc_##tag##_addr(uint32_t addr) KEZ_NOEXCEPT;     \
    KEZ_EXPORT uint32_t get_kez_ipc_##tag##_addr(void) KEZ_NOEXCEPT;          \
    KEZ_EXPORT void set_kez_ipc_##tag##_port(uint16_t port) KEZ_NOEXCEPT;     \
    KEZ_EXPORT uint16_t get_kez_ipc_##tag##_port(void) KEZ_NOEXCEPT;
KEZ_IPC_TCP_PAIR_MAP(KEZ_IPC_SETTINGS_DECL_)
#undef KEZ_IPC_SETTINGS_DECL_

KEZ_EXPORT extern char sockid[20]; /* socket-name suffix; default "id" */

/* Sets the socket-name suffix to the first 19 characters of |suffix|. */
KEZ_EXPORT void set_sock_id(const char *suffix) KEZ_NOEXCEPT;
/* The address of |sockid| itself, not a copy: the caller neither frees it
 * nor writes more than 19 characters and a terminator into it. */
KEZ_EXPORT char *get_sock_id(void) KEZ_NOEXCEPT;

/* ------------------------------------------------------------------------
 * The other end: who listens where
 *
 * Open connects; the peer it connects to is a listener that the stack's own
 * programs provide. Each IPC type's connector and listener, and where the
 * listener must wait (SUFFIX is |sockid|, "id" unless set_sock_id changed
 * it; NAME is the name the connector passes to open):
 *
 *   type  connector  listener  local path of the listener      TCP (bit 0x2)
 *   1, 2  KEZC       KEZS      /var/run/kezs_client_listener_SUFFIX
 *                                        kezc_ipc_protocol, kez_ipc_kezc_addr,
 *                                        kez_ipc_kezc_port (127.0.0.1:7000)
 *   3, 4  KEZM       KEZS      /var/run/kezs_mgmt_listener_SUFFIX
 *                                        kezm_*: 127.0.0.1:7001
 *   5, 6  KEZS       KEZD      /var/run/kezd_listener_NAME_SUFFIX (NAME: the
 *                              device)   kezd_*: 127.0.0.1:7002
 *   7     KEZS       KEZC      /var/run/kezc_server_listener_NAME
 *                                        none: always the local socket
 *
 * A synchronous type and its asynchronous twin share the path and the port,
 * and nothing on the wire says which one a connector opened: a listener
 * tells them apart, if it must, by listening on separate suffixes or ports.
 * A path is at most 99 characters; a NAME holds no "/". The connector uses
 * TCP when its pair's protocol has KEZ_IPC_PROTO_TCP and not
 * KEZ_IPC_PROTO_LOCAL; the listener binds the same address and port.
 *
 * TCP checks no peer: anyone who can reach the port may connect, and a
 * local user who binds the port first receives the requests (the default
 * ports are unprivileged). Where processes of different users talk, use the
 * local sockets, whose file permissions decide who may connect.
 *
 * A listener binds a stream socket there, accepts, and wraps each accepted
 * socket in a context of its own, which send, receive and close then take:
 *
 *     kez_ipc_ctx *ctx = calloc(1, sizeof *ctx);  (zero-filled: no queue)
 *     ctx->fd = accepted_socket;
 *     ctx->ipc_type = KEZC_TO_KEZS_SYNC;          (the type of its clients)
 *     ... kez_ipc_receive(ctx, ...), kez_ipc_send(ctx, ...) ...
 *     kez_ipc_close(&ctx);                        (closes the socket, frees)
 *
 * The block must come from calloc (close frees it with free) and |msg_queue|
 * must start null; |ipc_type| only names the connection in log records.
 * Close discards whatever is still queued, and a frame that a receive left
 * half-read (below): a context is ended by close, never by free() alone. Send
 * bounds itself on every socket, accepted ones included (the frame bound,
 * below). The caller removes its local socket's path when it stops
 * listening.
 *
 * What the caller sees:
 *  - Receive hands out the payload of one frame, the TLV elements that the
 *    sender built (no length field, no checksum), in a calloc block of
 *    exactly *length bytes that the caller releases with kez_free_z(). A
 *    message is at least 5 bytes: *length > 0 means one was handed out,
 *    whatever the status says. KEZ_ERROR_IPC_TIMEOUT: nothing arrived in
 *    the time-out. KEZ_ERROR_IPC_CLOSED: the peer closed the connection, or
 *    sent a frame that was refused. A frame refused whole (a bad checksum,
 *    a length field of 0 to 4) leaves the connection usable: the next
 *    receive reads the frame behind it. A frame that cannot be read to its
 *    end (cut short, stalled past the frame bound, a length field above
 *    1,049,856, no memory for it) shuts the connection down, so every later
 *    receive reports it closed too: close the context. Before every read of
 *    a frame body the reader pauses 1 ms, so a connection carries at most
 *    about a thousand messages a second.
 *  - Receive's time-out holds whatever the peer sends: a receive returns
 *    within its time-out (plus at most about 0.1 s, which it may take to
 *    read bytes that are already there) even when a frame has begun and
 *    not come whole. It then reports KEZ_ERROR_IPC_TIMEOUT and keeps the
 *    bytes read so far with the context: the next receive goes on with the
 *    same frame, and nothing of the stream is lost. A frame under way is
 *    still given up by the frame bound (below), counted from its first
 *    byte whether or not a receive is waiting for it at the time; a
 *    connection whose frame stops moving for 10 s is then shut down.
 *  - An out-of-band byte (MSG_OOB, which a local socket carries since Linux
 *    5.15, and TCP's urgent byte) is no input: it wakes a waiting receive
 *    but no read returns it, so the receive goes on waiting within its
 *    time-out, and a frame around it is read whole. No read of the reader
 *    ever blocks: it finds what is there, and waits for more only within
 *    the time-out and the frame bound.
 *  - Send takes a payload of 5 to 1,049,856 bytes (a used count of 9 to
 *    1,049,860, capacity header included); others give
 *    KEZ_ERROR_INVALID_PARM and nothing is written. A peer that has gone
 *    gives KEZ_ERROR_PLATFORM_FAILURE (no SIGPIPE is raised). Send writes
 *    the whole frame, going on through signals and through a peer that
 *    reads slowly, within the frame bound: a reader that takes bytes at
 *    32 KiB/s or more on average gets every frame whole, however long it
 *    takes; a frame whose bytes stop moving for 10 s, or that is slower
 *    than that on average (about 42 s for the largest), gives
 *    KEZ_ERROR_PLATFORM_FAILURE, and if part of it went out the sending
 *    direction is shut (the peer's stream holds a cut frame).
 *  - Open of a local socket with no listener there retries 10 times a
 *    second apart, then gives KEZ_ERROR_IPC_CLOSED (about 9 s). A refused
 *    TCP connect gives KEZ_ERROR_NO_RESOURCES at once. Whatever the peer
 *    does (a listener that never accepts, a TCP peer that never answers),
 *    open returns within 10 s: each connect is given a little less than
 *    what is left of the 10 s (the kernel ends a timed connect late by up
 *    to an eighth of its wait), and the attempt that this bound ends posts
 *    its error record ("Error %s connecting to %s\n" with the errno's text
 *    and the path, as the TCP connect posts "Error %s connecting to %s:%d\n")
 *    and gives KEZ_ERROR_NO_RESOURCES (a full backlog, about 8.8 s) or
 *    KEZ_ERROR_IPC_CLOSED (no listener).
 * ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------
 * Linux transport: the six operations to register, and the frame reader
 *
 * A frame is a 4-byte big-endian payload length P, P payload bytes and one
 * checksum byte (the one's complement of the payload's byte sum).
 * ------------------------------------------------------------------------ */

#define KEZ_IPC_MSG_LEN_FIELD 4u          /* bytes of a frame's length field */
#define KEZ_IPC_MSG_MIN_PAYLOAD 5u        /* smallest payload a reader accepts */
#define KEZ_IPC_MSG_MAX_PAYLOAD 0x100500u /* largest payload a reader accepts */

/* The transport's bounds. Every copy of them (the C++ layer, the tool, the
 * examples, the Python package) reads these.
 *  - KEZ_IPC_SEND_WAIT_MS: the wait of one write on a connection; set on
 *    every socket the library opens and every one its listeners accept,
 *    for writers of the socket other than send (which never waits in a
 *    write, and is bounded by the frame bound).
 *  - KEZ_IPC_OPEN_WAIT_MS: the whole of one open, attempts and pauses.
 *  - KEZ_IPC_FRAME_STALL_MS and KEZ_IPC_FRAME_MIN_RATE: the frame bound, the
 *    same for reading and writing one frame. A frame is given up when
 *    KEZ_IPC_FRAME_STALL_MS pass in which no byte of it moved, or when it has
 *    taken longer than KEZ_IPC_FRAME_STALL_MS plus its size at
 *    KEZ_IPC_FRAME_MIN_RATE bytes a second (about 42 s for the largest
 *    frame). A frame that keeps moving at that rate or more on average is
 *    never cut, and a peer that trickles a byte now and then holds a call
 *    for a bounded time. */
#define KEZ_IPC_SEND_WAIT_MS 10000u
#define KEZ_IPC_OPEN_WAIT_MS 10000u
#define KEZ_IPC_FRAME_STALL_MS 10000u
#define KEZ_IPC_FRAME_MIN_RATE 32768u /* bytes a second */

/* Stores null at |ctx| (may be null) and logs. Returns KEZ_SUCCESS. */
KEZ_EXPORT kez_status_t kez_linux_ipc_init(uint32_t type, const char *name,
                                           kez_ipc_ctx **ctx) KEZ_NOEXCEPT;
/* Stores null at |ctx| (may be null); closes nothing. Returns KEZ_SUCCESS. */
KEZ_EXPORT kez_status_t kez_linux_ipc_cleanup(kez_ipc_ctx **ctx) KEZ_NOEXCEPT;
/* Connects to the peer of |type| (local socket or TCP, by the endpoint
 * settings; |name| is the device or listener name of types 5 to 7, and may
 * hold no "/") and stores a new context at |ctx| (not null). KEZ_SUCCESS,
 * KEZ_ERROR_INVALID_PARM, KEZ_ERROR_NO_RESOURCES or KEZ_ERROR_IPC_CLOSED. A
 * local connect is tried 10 times a second apart (about 9 s when no
 * listener is there); the attempts, their connects (a TCP one included) and
 * the pauses together take at most 10 s, and the attempt that this bound
 * ends posts its error record. */
KEZ_EXPORT kez_status_t kez_linux_ipc_open(uint32_t type, const char *name,
                                           kez_ipc_ctx **ctx) KEZ_NOEXCEPT;
/* Discards the queued messages, closes the socket, frees the context and
 * nulls *|ctx|. KEZ_SUCCESS, or KEZ_ERROR_INVALID_PARM for a null context. */
KEZ_EXPORT kez_status_t kez_linux_ipc_close(kez_ipc_ctx **ctx) KEZ_NOEXCEPT;
/* Sends the elements of a builder buffer (|used| bytes, capacity header
 * included) as one frame. The buffer stays the caller's. KEZ_SUCCESS,
 * KEZ_ERROR_INVALID_PARM, KEZ_ERROR_NO_RESOURCES or KEZ_ERROR_PLATFORM_FAILURE
 * (also when the frame bound gives the frame up: no byte moved for 10 s, or
 * slower than KEZ_IPC_FRAME_MIN_RATE on average). */
KEZ_EXPORT kez_status_t kez_linux_ipc_send(kez_ipc_ctx *ctx, const uint8_t *buffer,
                                           uint32_t used) KEZ_NOEXCEPT;
/* Reads and verifies one frame from |fd|: a heap block of the frame and a
 * terminating zero, with *|total_length| set to P + 5; null with 0 on any
 * failure (null alone for a null |total_length|), and null with no record
 * when no frame has begun (nothing there, an out-of-band byte alone, the
 * end of input). Release it with kez_free_z(). A begun frame is read whole,
 * blocking, within the frame bound; it pauses 1 ms before every read of the
 * body. A failure after a byte of the frame was taken shuts |fd| down (both
 * directions; the descriptor stays open), unless the frame was refused
 * whole (its checksum, or a length field of 0 to 4), which leaves the
 * stream in step. It knows nothing of the frame a receive keeps for a
 * context: a connection is read by one of the two. */
KEZ_EXPORT uint8_t *kez_ipc_read_message(int32_t fd, int32_t *total_length) KEZ_NOEXCEPT;
/* Waits up to |timeout_ms| for a frame (not at all while a message is
 * queued), reads at most one frame onto the queue and hands out a heap copy
 * of the oldest queued message at *|message| with its length at *|length|
 * (0 when none). Returns within its time-out (plus about 0.1 s): a frame
 * not whole by then is kept half-read with the context for the next
 * receive, and the status is KEZ_ERROR_IPC_TIMEOUT. While a message is
 * queued it begins only a frame that is there whole, and leaves the rest on
 * the socket. The status reports the
 * reception: KEZ_SUCCESS, KEZ_ERROR_IPC_TIMEOUT, KEZ_ERROR_IPC_CLOSED,
 * KEZ_ERROR_IPC_BAD_MSG, KEZ_ERROR_NO_RESOURCES, KEZ_ERROR_PLATFORM_FAILURE
 * or KEZ_ERROR_INVALID_PARM. */
KEZ_EXPORT kez_status_t kez_linux_ipc_receive(kez_ipc_ctx *ctx, uint32_t timeout_ms,
                                              uint8_t **message, int32_t *length) KEZ_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* KEZ_H */
