# Checks what the shared library exports: exactly the classes marked SFTPENGINE_API (their members,
# vtables and type info), the CSftpString comparison operators, the functions of the C interface
# under their plain C names, and every entry point a host links against; no job internals, free
# helpers, standard library instances or test code.
#   -DFORMAT=pe  -DLIBRARY=sftpengine.dll     -DOBJDUMP=<objdump> -DCXXFILT=<c++filt>
#   -DFORMAT=elf -DLIBRARY=libsftpengine.so   -DNM=<nm>           -DCXXFILT=<c++filt>
#   -DFORMAT=list -DLIBRARY=<file of mangled names, one a line>   -DCXXFILT=<c++filt>
# A PE library must also import nothing but system DLLs, so that hosts need no compiler runtime.

cmake_minimum_required(VERSION 3.21)
function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")
if(FORMAT STREQUAL "pe")
  run(dump ${OBJDUMP} -p ${LIBRARY})
  # The name table runs from its heading to the next empty line: "\t[   3] _ZN11CSftpBuffer...".
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
  # With the index kept balanced: a lone "]" would stop CMake from splitting the list.
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
  list(TRANSFORM entries REPLACE "^\\[ *[0-9]+\\] " "")
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${import}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\\.dll$")
      string(APPEND problems "  imports a DLL hosts may lack: ${dll}\n")
    endif()
  endforeach()
elseif(FORMAT STREQUAL "elf")
  run(dump ${NM} -D --defined-only ${LIBRARY})
  string(REGEX MATCHALL "[^\n]+" lines "${dump}")
  list(TRANSFORM lines REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "")
  set(entries ${lines})
elseif(FORMAT STREQUAL "list")
  file(STRINGS ${LIBRARY} entries)
else()
  message(FATAL_ERROR "FORMAT must be pe, elf or list")
endif()
if(NOT entries)
  message(FATAL_ERROR "no exported symbols found in ${LIBRARY}")
endif()

run(demangled ${CXXFILT} ${entries})  # one name a line, in order
string(REGEX MATCHALL "[^\n]+" names "${demangled}")

set(class "(CSftpSubsystem|CSftpSubsystemListener|CSftpSubsystemEvent|CSftpInitVersionEvent|CSftpRealPathEvent|CSftpListDirectoryEvent|CSftpReadFileEvent|CSftpWriteFileEvent|CSftpPathEvent|CSftpStatEvent|CSftpStatVfsEvent|CSftpUsersGroupsEvent|CSftpExtendedEvent|CSftpBuffer|CSftpString|CSftpHandle|CSftpAttr)")
set(member "^${class}::(~?[A-Za-z_][A-Za-z0-9_]*|operator=)\\(")
# The engine class exports its public and protected members, by name; the operation families
# live outside it, so a member of any other name is an internal that leaked back in.
set(engine_members "(~?CSftpSubsystem|InitVersionExchange|InputData|GetSftpVersion|IsUTF8|SetUTF8|SetTransferWindow|CancelTransfer|Pump|GetRealPath|CreateDir|RemoveDir|RemoveFile|RenameFile|ChangePermission|NewFile|TouchFile|ListDirectory|ReceiveFile|ReceiveFileRange|LimitReceive|HintReceiveSize|SendFile|GetExtension|GetExtensionCount|GetExtensionAt|SendExtended|StartRealPath|StartCreateDir|StartRemoveDir|StartRemoveFile|StartRenameFile|StartChangePermission|StartNewFile|StartTouchFile|StartListDirectory|CancelRequest|Stat|LStat|SetStat|ReadLink|MakeSymlink|MakeHardlink|PosixRename|StatVfs|ExpandPath|HomeDirectory|CopyData|UsersGroupsById|OnPacketReceived|packet_start|packet_send|packet_(get|put)_(byte|uint32|uint64|string|name_string|handle|attr)|packet_get_data_ptr(_from_buffer)?|ParsingUID|OnFxp(Status|Handle|Data|Name|Attrs)|SendResolveLinkRequests|SendReadRequestPacket|SendWritePacket|UpdateSendSize)")
set(engine_member "^CSftpSubsystem::${engine_members}\\(")
# The C interface, undecorated (a C++ name would demangle with its argument list).
set(c_functions sftpe_library_version sftpe_new sftpe_free sftpe_init_version sftpe_input
  sftpe_version sftpe_set_utf8 sftpe_is_utf8 sftpe_set_transfer_window sftpe_pump
  sftpe_get_extension sftpe_extension_count sftpe_extension_at sftpe_status_text
  sftpe_realpath sftpe_mkdir sftpe_rmdir sftpe_remove sftpe_rename sftpe_chmod sftpe_new_file
  sftpe_touch_file sftpe_list_directory sftpe_receive_file
  sftpe_receive_file_range sftpe_limit_receive sftpe_hint_receive_size sftpe_send_file sftpe_cancel
  sftpe_stat sftpe_lstat sftpe_setstat sftpe_readlink sftpe_symlink sftpe_hardlink
  sftpe_posix_rename sftpe_statvfs sftpe_expand_path sftpe_home_directory sftpe_copy_data
  sftpe_users_groups_by_id sftpe_extended)
set(emitted "^(vtable|typeinfo|typeinfo name) for ${class}$")
set(operand "(CSftpString const&|char const\\*)")
set(compare "^operator(==|!=)\\(${operand}, ${operand}\\)$")
foreach(name IN LISTS names)
  if(name MATCHES "^CSftpSubsystem::")
    if(name MATCHES "${engine_member}")
      continue()
    endif()
  elseif(name MATCHES "${member}" OR name MATCHES "${emitted}")
    continue()
  endif()
  if(name MATCHES "${compare}" AND name MATCHES "CSftpString")
    continue()
  endif()
  if(name MATCHES "^(SftpEventRequest|SftpEventStatus|SftpStatusText)\\(")
    continue()
  endif()
  if(name IN_LIST c_functions)
    continue()
  endif()
  string(APPEND problems "  exported but internal: ${name}\n")
endforeach()

# What hosts link against; a missing one is an ABI break (or exports that went hidden).
set(required
  "CSftpSubsystem::CSftpSubsystem(CSftpSubsystemListener*)"
  "CSftpSubsystem::~CSftpSubsystem()"
  "vtable for CSftpSubsystem"
  "CSftpSubsystem::InitVersionExchange(int)"
  "CSftpSubsystem::InputData(unsigned char const*, unsigned int)"
  "CSftpSubsystem::GetSftpVersion()"
  "CSftpSubsystem::IsUTF8()"
  "CSftpSubsystem::SetUTF8(int)"
  "CSftpSubsystem::CancelTransfer(void*)"
  "CSftpSubsystem::Pump()"
  "CSftpSubsystem::GetRealPath(char const*)"
  "CSftpSubsystem::CreateDir(char const*)"
  "CSftpSubsystem::RemoveDir(char const*)"
  "CSftpSubsystem::RemoveFile(char const*)"
  "CSftpSubsystem::RenameFile(char const*, char const*)"
  "CSftpSubsystem::ChangePermission(char const*, unsigned int)"
  "CSftpSubsystem::NewFile(char const*)"
  "CSftpSubsystem::ListDirectory(char const*)"
  "CSftpSubsystem::ReceiveFile(char const*, unsigned long long, SFTP_DATATYPE)"
  "CSftpSubsystem::SendFile(char const*, unsigned long long, SFTP_DATATYPE)"
  "CSftpSubsystem::SendFile(char const*, unsigned long long, SFTP_DATATYPE, unsigned long long)"
  "CSftpSubsystem::OnPacketReceived(unsigned char)"
  "CSftpSubsystem::packet_get_attr(CSftpAttr&)"
  "CSftpSubsystem::packet_put_attr(CSftpAttr const&)"
  "CSftpSubsystem::ParsingUID(CSftpString&, CSftpString&, CSftpString)"
  "CSftpSubsystemEvent::CSftpSubsystemEvent(SFTP_ACTION)"
  "CSftpInitVersionEvent::CSftpInitVersionEvent()"
  "CSftpRealPathEvent::CSftpRealPathEvent()"
  "CSftpListDirectoryEvent::CSftpListDirectoryEvent()"
  "CSftpReadFileEvent::CSftpReadFileEvent()"
  "CSftpWriteFileEvent::CSftpWriteFileEvent()"
  "SftpEventRequest(CSftpSubsystemEvent const*)"
  "SftpEventStatus(CSftpSubsystemEvent const*)"
  "SftpStatusText(unsigned int)"
  "CSftpString::CSftpString(char const*)"
  "CSftpString::CSftpString(CSftpString const&)"
  "CSftpString::~CSftpString()"
  "CSftpString::GetText() const"
  "operator==(CSftpString const&, CSftpString const&)"
  "operator==(CSftpString const&, char const*)"
  "operator==(char const*, CSftpString const&)"
  "operator!=(CSftpString const&, CSftpString const&)"
  "operator!=(CSftpString const&, char const*)"
  "operator!=(char const*, CSftpString const&)")
list(APPEND required ${c_functions})
foreach(name IN LISTS required)
  if(NOT name IN_LIST names)
    string(APPEND problems "  not exported: ${name}\n")
  endif()
endforeach()

list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names "\n  " listing)
message(STATUS "exports of ${LIBRARY}:\n  ${listing}")
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
