// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// For the life of the object, the calling thread's file accesses obey the permission bits, also
// when the tests run as root (as they do in CI): the capabilities that let root read, write and
// search past a file's mode leave the thread's effective set, and come back at the end. Threads
// started meanwhile inherit the reduced set. For any other user there is nothing to drop.
class NoPermissionOverride
{
public:
    NoPermissionOverride()
    {
        if (!capabilities(m_saved))
            return;
        __user_cap_data_struct reduced[2] = { m_saved[0], m_saved[1] };
        for (const int capability : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER })
            reduced[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        m_dropped = setCapabilities(reduced);
    }
    ~NoPermissionOverride()
    {
        if (m_dropped)
            setCapabilities(m_saved);
    }

    NoPermissionOverride(const NoPermissionOverride &) = delete;
    NoPermissionOverride &operator=(const NoPermissionOverride &) = delete;

    // False when the capabilities could not be read or set: permissions may not bind then.
    bool isActive() const { return m_dropped || geteuid() != 0; }

private:
    static bool capabilities(__user_cap_data_struct *data)
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return syscall(SYS_capget, &header, data) == 0;
    }
    static bool setCapabilities(__user_cap_data_struct *data)
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return syscall(SYS_capset, &header, data) == 0;
    }

    __user_cap_data_struct m_saved[2] {};
    bool m_dropped = false;
};
