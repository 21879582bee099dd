/*
 * Resolves the 05.00 library's exports by name into typed function pointers, all during
 * construction, so a finished Api has no unset entry. Callers go straight through the pointers,
 * which stay usable only while the LoadedLibrary passed in remains loaded.
 */
#include "tests/support/Api0500.h"

namespace api0500 {

// Several exports share a name with 04.04 but not a signature, so the two tables can't be swapped.
// Here Open takes a character string, Connect and SetProgrammingVoltage take a RESOURCE_STRUCT by
// value, and StartMsgFilter takes two messages, with no flow control one. Because the structure is
// passed by value, its layout in the header must agree with the one the library was built with.
Api::Api(const testsupport::LoadedLibrary& lib)
    : ScanForDevices(lib.Get<long(unsigned long*)>("PassThruScanForDevices")),
      GetNextDevice(lib.Get<long(SDEVICE*)>("PassThruGetNextDevice")),
      Open(lib.Get<long(const char*, unsigned long*)>("PassThruOpen")),
      Close(lib.Get<long(unsigned long)>("PassThruClose")),
      Connect(lib.Get<long(unsigned long, unsigned long, unsigned long, unsigned long, RESOURCE_STRUCT,
                           unsigned long*)>("PassThruConnect")),
      Disconnect(lib.Get<long(unsigned long)>("PassThruDisconnect")),
      LogicalConnect(lib.Get<long(unsigned long, unsigned long, unsigned long, void*, unsigned long*)>(
          "PassThruLogicalConnect")),
      LogicalDisconnect(lib.Get<long(unsigned long)>("PassThruLogicalDisconnect")),
      StartMsgFilter(
          lib.Get<long(unsigned long, unsigned long, PASSTHRU_MSG*, PASSTHRU_MSG*, unsigned long*)>(
              "PassThruStartMsgFilter")),
      StopMsgFilter(lib.Get<long(unsigned long, unsigned long)>("PassThruStopMsgFilter")),
      QueueMsgs(lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*)>("PassThruQueueMsgs")),
      ReadVersion(lib.Get<long(unsigned long, char*, char*, char*)>("PassThruReadVersion")),
      GetLastError(lib.Get<long(char*)>("PassThruGetLastError")),
      Ioctl(lib.Get<long(unsigned long, unsigned long, void*, void*)>("PassThruIoctl")),
      ReadMsgs(
          lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long)>("PassThruReadMsgs")),
      StartPeriodicMsg(lib.Get<long(unsigned long, PASSTHRU_MSG*, unsigned long*, unsigned long)>(
          "PassThruStartPeriodicMsg")),
      StopPeriodicMsg(lib.Get<long(unsigned long, unsigned long)>("PassThruStopPeriodicMsg")),
      SetProgrammingVoltage(
          lib.Get<long(unsigned long, RESOURCE_STRUCT, unsigned long)>("PassThruSetProgrammingVoltage")),
      Select(lib.Get<long(SCHANNELSET*, unsigned long, unsigned long)>("PassThruSelect")),
      FirmwareUpdate(lib.Get<int(const char*, const char*)>("PassThruFirmwareUpdate")) {}

}  // namespace api0500
