/*
 * Looks up a library's exports by name and keeps them as typed function pointers, through which
 * tests then make their calls. All lookups happen in the constructor's initialiser list, so an Api
 * object exists only with its whole table filled. The table holds no reference to the
 * LoadedLibrary, so the caller must keep that library loaded while it uses the pointers.
 */
#include "tests/support/Api0404.h"

namespace api0404 {

// Each signature is written out by hand and must match the export, because a lookup by name can't
// check parameter types. StartMsgFilter takes three messages in this API (mask, pattern, flow
// control) and Open an untyped name pointer. The last two exports have no PassThru prefix, so
// their full names are given.
Api::Api(const testsupport::LoadedLibrary& lib)
    : Open(lib.Get<long(void*, unsigned long*)>("PassThruOpen")),
      Close(lib.Get<long(unsigned long)>("PassThruClose")),
      Connect(lib.Get<long(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long*)>(
          "PassThruConnect")),
      Disconnect(lib.Get<long(unsigned long)>("PassThruDisconnect")),
      ReadMsgs(
          lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long)>("PassThruReadMsgs")),
      WriteMsgs(
          lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long)>("PassThruWriteMsgs")),
      QueueMsgs(lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*)>("PassThruQueueMsgs")),
      StartPeriodicMsg(lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long)>(
          "PassThruStartPeriodicMsg")),
      StopPeriodicMsg(lib.Get<long(unsigned long, unsigned long)>("PassThruStopPeriodicMsg")),
      StartMsgFilter(lib.Get<long(unsigned long, unsigned long, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*,
                                  unsigned long*)>("PassThruStartMsgFilter")),
      StopMsgFilter(lib.Get<long(unsigned long, unsigned long)>("PassThruStopMsgFilter")),
      SetProgrammingVoltage(
          lib.Get<long(unsigned long, unsigned long, unsigned long)>("PassThruSetProgrammingVoltage")),
      ReadVersion(lib.Get<long(unsigned long, char*, char*, char*)>("PassThruReadVersion")),
      GetLastError(lib.Get<long(char*)>("PassThruGetLastError")),
      Ioctl(lib.Get<long(unsigned long, unsigned long, void*, void*)>("PassThruIoctl")),
      ScanForDevices(lib.Get<long(unsigned long*)>("PassThruScanForDevices")),
      GetNextDevice(lib.Get<long(SDEVICE*)>("PassThruGetNextDevice")),
      LogicalConnect(lib.Get<long(unsigned long, unsigned long, unsigned long, void*, unsigned long*)>(
          "PassThruLogicalConnect")),
      LogicalDisconnect(lib.Get<long(unsigned long)>("PassThruLogicalDisconnect")),
      Select(lib.Get<long(SCHANNELSET*, unsigned long, unsigned long)>("PassThruSelect")),
      FirmwareUpdate(lib.Get<int(const char*, const char*)>("PassThruFirmwareUpdate")),
      ReadInfo(lib.Get<int(char*, unsigned short*, char*, unsigned short*, unsigned char, unsigned char)>(
          "read_info")),
      UpdateAlphanumeric(
          lib.Get<int(const char*, const char*, int, char*, unsigned short*)>("update_alphanumeric")) {}

std::string Api::LastErrorText() const {
    // 80 characters is the buffer size J2534 asks for here. Zero-filling makes the result an empty
    // string if the library writes nothing.
    char text[80] = {};
    GetLastError(text);
    return text;
}

}  // namespace api0404
