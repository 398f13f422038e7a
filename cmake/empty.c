/* The shared library's code comes from the subsystem archives. */
typedef int tarnwick_empty_translation_unit;
