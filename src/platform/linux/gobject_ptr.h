#pragma once

#include <glib-object.h>
#include <memory>

namespace qm::platform::linux_shell {

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};

// Owns one reference to a GObject.
template<typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a widget's floating reference so that it lives until the pointer goes.
template<typename T> GObjectPtr<T> adopt_floating(T* object)
{
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

}
