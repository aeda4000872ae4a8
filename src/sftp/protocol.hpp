// Numbers of the SFTP version 3 wire protocol: packet types, status codes,
// attribute flags and open flags.
#pragma once

#include <cstdint>

namespace tessaline::sftp {

inline constexpr uint32_t kProtocolVersion = 3;

// Packet types.
enum PacketType : uint8_t {
    kFxpInit = 1,
    kFxpVersion = 2,
    kFxpOpen = 3,
    kFxpClose = 4,
    kFxpRead = 5,
    kFxpWrite = 6,
    kFxpLstat = 7,
    kFxpFstat = 8,
    kFxpSetstat = 9,
    kFxpFsetstat = 10,
    kFxpOpendir = 11,
    kFxpReaddir = 12,
    kFxpRemove = 13,
    kFxpMkdir = 14,
    kFxpRmdir = 15,
    kFxpRealpath = 16,
    kFxpStat = 17,
    kFxpRename = 18,
    kFxpReadlink = 19,
    kFxpSymlink = 20,
    kFxpStatus = 101,
    kFxpHandle = 102,
    kFxpData = 103,
    kFxpName = 104,
    kFxpAttrs = 105,
    kFxpExtended = 200,
    kFxpExtendedReply = 201,
};

// Status codes of SSH_FXP_STATUS replies.
enum StatusCode : uint32_t {
    kFxOk = 0,
    kFxEof = 1,
    kFxNoSuchFile = 2,
    kFxPermissionDenied = 3,
    kFxFailure = 4,
    kFxBadMessage = 5,
    kFxNoConnection = 6,
    kFxConnectionLost = 7,
    kFxOpUnsupported = 8,
};

// Which fields an attribute block carries.
inline constexpr uint32_t kAttrSize = 0x00000001;
inline constexpr uint32_t kAttrUidGid = 0x00000002;
inline constexpr uint32_t kAttrPermissions = 0x00000004;
inline constexpr uint32_t kAttrAcModTime = 0x00000008;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// Open flags (pflags) of SSH_FXP_OPEN.
inline constexpr uint32_t kOpenRead = 0x00000001;
inline constexpr uint32_t kOpenWrite = 0x00000002;
inline constexpr uint32_t kOpenAppend = 0x00000004;
inline constexpr uint32_t kOpenCreate = 0x00000008;
inline constexpr uint32_t kOpenTruncate = 0x00000010;
inline constexpr uint32_t kOpenExclusive = 0x00000020;

// The extension that tells clients the sizes this server accepts.
inline constexpr const char* kLimitsExtension = "limits@openssh.com";

}  // namespace tessaline::sftp
