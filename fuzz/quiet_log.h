/* Fuzz targets: keep the engine's reports out of the machine's log and off
 * the fuzzer's output. */
#ifndef FUZZ_QUIET_LOG_H
#define FUZZ_QUIET_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* For LLVMFuzzerInitialize: adds -close_fd_mask=2 to the fuzzer's arguments,
 * so the target's writes to the standard error stream are dropped while the
 * fuzzer's own output and crash reports still appear. */
void fuzz_quiet_stderr(int *argc, char ***argv);

#ifdef __cplusplus
}
#endif

#endif
