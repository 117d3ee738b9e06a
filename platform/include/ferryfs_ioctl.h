/*
 * Requests a writer may send to ferryfs on a file it holds open through the
 * FTP/TFTP mount.
 *
 * FERRYFS_IOC_ABANDON: the bytes written through this descriptor are not to
 * reach the server. The release that follows uploads nothing; the server
 * keeps the file it had (or none, for a new name) and no temporary name of
 * ferryfs's stays behind on it. Answered 0, or an errno value for a
 * descriptor that was not opened for writing.
 */
#ifndef FERRYFS_IOCTL_H
#define FERRYFS_IOCTL_H

#include <sys/ioctl.h>

#define FERRYFS_IOC_ABANDON _IO('F', 0x41)

#endif
