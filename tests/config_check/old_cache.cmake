# What a build folder configured before the identifier could be left empty holds in its cache.
set(QUILLBAY_APP_ID "com.quillbay.app" CACHE STRING "reverse-domain application identifier")
