// The identity kept on Windows: what a replaced file was that the new file takes over.
#include <aclapi.h>

#include <utility>

#include "app/windows/units.hpp"

namespace win_out {

namespace {

// Read-only and every other attribute not listed here are left to the new file as it is created.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ENCRYPTED |
                                  FILE_ATTRIBUTE_COMPRESSED;

} // namespace

// Encryption and compression are no attributes a file is given by FileBasicInfo.
constexpr DWORD CONTENT_ATTRIBUTES = FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED;

// Swaps rather than copies: the descriptor *this held moves to other, whose destructor frees it.
Identity& Identity::operator=(Identity&& other) noexcept {
    std::swap(attributes, other.attributes);
    std::swap(created, other.created);
    std::swap(security, other.security);
    return *this;
}

// Frees the descriptor that GetSecurityInfo allocated in read_identity.
Identity::~Identity() {
    if (security != nullptr) LocalFree(security);
}

// Example: hidden|encrypted gives FILE_ATTRIBUTE_ENCRYPTED; hidden alone gives
// FILE_ATTRIBUTE_NORMAL, since hidden is set later by take_identity.
DWORD Identity::created_attributes() const {
    return (attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0 ? FILE_ATTRIBUTE_ENCRYPTED : FILE_ATTRIBUTE_NORMAL;
}

// A failed query leaves attributes and created as they were; a failed security read leaves
// security null, so the destructor frees nothing.
void read_identity(HANDLE file, Identity& id) {
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        id.attributes = basic.FileAttributes & KEPT_ATTRIBUTES;
        id.created = basic.CreationTime;
    }
    PACL dacl = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &id.security) != ERROR_SUCCESS)
        id.security = nullptr;
}

bool carries(HANDLE temp, const Identity& id) {
    // Compression is set through FSCTL_SET_COMPRESSION while the temporary file is still empty.
    if ((id.attributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD got = 0;
        if (!DeviceIoControl(temp, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &got, nullptr))
            return false;
    }
    // Encryption is only checked: created_attributes asked CreateFileW for it, and a file that
    // came out unencrypted cannot carry it.
    if ((id.attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0) {
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(temp, FileBasicInfo, &basic, sizeof basic) ||
            (basic.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)
            return false;
    }
    return true;
}

bool take_identity(HANDLE file, const Identity& id) {
    // Zero leaves a member as it is; FILE_ATTRIBUTE_NORMAL clears what the file was created with.
    FILE_BASIC_INFO basic{};
    basic.CreationTime = id.created;
    // Example: hidden|compressed gives hidden; compressed alone gives 0, so FILE_ATTRIBUTE_NORMAL
    // clears the creation attributes.
    const DWORD given = id.attributes & ~CONTENT_ATTRIBUTES;
    basic.FileAttributes = given != 0 ? given : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) return false;
    // The attributes and creation time are already set when there is no access list to give.
    if (id.security == nullptr) return true;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(id.security, &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorControl(id.security, &control, &revision))
        return false;
    // A descriptor without a DACL leaves the new file's access list as it is.
    if (!present) return true;
    // Inherited entries come from the folder again, as they did for the replaced file.
    const SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD err = SetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
    // SetSecurityInfo returns its error instead of setting it, so it is put into GetLastError as
    // the other steps do.
    if (err != ERROR_SUCCESS) SetLastError(err);
    return err == ERROR_SUCCESS;
}

} // namespace win_out
