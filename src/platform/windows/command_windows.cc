/*
 * Runs a program with its standard input fed from a string and its output and error collected
 * together. The result is the output, or a CommandError that carries whatever output was
 * collected. Two anonymous pipes connect the child, and only the child's ends are handed over,
 * through an explicit handle list. A separate thread writes the input while the calling thread
 * reads. run is the same call with the output discarded.
 */
#include <windows.h>

#include <thread>

#include "base/format.h"
#include "platform/command.h"
#include "platform/windows/windows_host.h"
#include "platform/windows_platform.h"

namespace tavrin::platform {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { Close(); }
  void Close() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

Error lastError(std::string_view what) { return Error(Format("%s: %s", what, SystemMessage(GetLastError()))); }

}  // namespace

Result<std::string> RunCommand(const std::string& prog, const std::vector<std::string>& args,
                               std::string_view input) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, in_read, in_write;
  // Both pipes are created inheritable, and the next calls take inheritance away from the parent's
  // ends.
  if (!CreatePipe(&out_read.h, &out_write.h, &inherit, 0) || !CreatePipe(&in_read.h, &in_write.h, &inherit, 0)) {
    return Fail(CommandError(prog, args, lastError("CreatePipe"), ""));
  }
  // Only the child's ends are inherited.
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_write.h, HANDLE_FLAG_INHERIT, 0);

  // Pass exactly these handles so concurrent launches do not leak each other's pipes.
  HANDLE inherited[] = {in_read.h, out_write.h};
  SIZE_T attr_size = 0;
  // This sizing call only reports in attr_size how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail(CommandError(prog, args, lastError("InitializeProcThreadAttributeList"), ""));
  }
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                            nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = out_write.h;
  si.lpAttributeList = attrs;

  std::wstring cmdline = Widen(windowsCommandLine(prog, args));
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                &si.StartupInfo, &pi);
  // The error is read at once, before the cleanup call can replace it.
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) {
    return Fail(CommandError(prog, args, Error(Format("exec: %q: %s", prog, SystemMessage(start_error))), ""));
  }
  Handle process{pi.hProcess}, thread{pi.hThread};
  // The parent's copies of the child's ends are closed. ReadFile then sees end of file once the
  // child exits, and the child sees end of input once the writer closes in_write.
  out_write.Close();
  in_read.Close();

  // Writing runs on its own thread. Otherwise a child that fills its output pipe before reading
  // all its input would block, and the parent would block with it.
  std::thread writer([&] {
    DWORD done = 0;
    size_t off = 0;
    while (off < input.size() &&
           WriteFile(in_write.h, input.data() + off, static_cast<DWORD>(input.size() - off), &done, nullptr)) {
      off += done;
    }
    in_write.Close();
  });
  std::string output;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(out_read.h, buf, sizeof buf, &got, nullptr) && got > 0) output.append(buf, got);
  // The writer is joined only after the output ends. If the child exits without reading its input,
  // WriteFile fails and the writer's loop stops.
  writer.join();

  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return Fail(CommandError(prog, args, lastError("GetExitCodeProcess"), output));
  // A non-zero exit code is a failure that still carries the collected output.
  if (code != 0) return Fail(CommandError(prog, args, Error(Format("exit status %d", code)), output));
  return output;
}

Status run(const std::string& prog, const std::vector<std::string>& args) {
  auto out = RunCommand(prog, args);
  if (!out) return Fail(out.error());
  return {};
}

}  // namespace tavrin::platform
