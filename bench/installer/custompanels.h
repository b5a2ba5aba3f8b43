#ifndef BENCH_CUSTOMPANELS_H
#define BENCH_CUSTOMPANELS_H

// Milliseconds to fill the Start-menu panel's tree from a programs folder of
// 5,000 folders (best of three); -1 when it could not run.
double StartMenuTreeMs();
// Milliseconds per keystroke in the install folder panel's path edit for a
// package of 10,000 files (each keystroke moves the installation target and
// refreshes the disk-space lines); -1 when it could not run.
double FolderKeystrokeMs();

#endif // BENCH_CUSTOMPANELS_H
