/* Marks a function of the library's public interface.  Everything else is
 * built with hidden visibility.  On Windows the export table comes from the
 * library's .def file instead. */
#ifndef IMAGECUBE_COMMON_EXPORT_H
#define IMAGECUBE_COMMON_EXPORT_H

#if defined(_WIN32)
#define IC_EXPORT
#else
#define IC_EXPORT __attribute__((visibility("default")))
#endif

#endif
