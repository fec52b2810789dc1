# The two commands of the README, and a few shortcuts for development.
.PHONY: demo test test-82 build build-85 deb test-packages bench fuzz arginfo format

demo:                 ## build the extension and show it working against the development daemon
	scripts/demo.sh

test:                 ## build and run every test on PHP 8.2 and PHP 8.5
	scripts/test.sh

test-82:              ## the PHP 8.2 half of the suite only
	scripts/test.sh 8.2

build:                ## build against PHP 8.2 into build/
	scripts/install-deps.sh
	cmake -S . -B build -DPHP_CONFIG=php-config8.2 >/dev/null && cmake --build build -j$$(nproc)

build-85:             ## build against PHP 8.5 in the sid root into build-sid/
	scripts/php85-root.sh run sh -c 'cmake -S . -B build-sid -DPHP_CONFIG=php-config8.5 >/dev/null && cmake --build build-sid -j$$(nproc)'

deb:                  ## Debian packages php8.2-quorix, php8.5-quorix (sid root) and quorix-devd, into build-deb/
	scripts/build-deb.sh

test-packages:        ## install, use, upgrade, remove and purge the packages in clean Debian roots
	scripts/test-packages.sh

bench:                ## time the extension against PHP without it, Xdebug and tideways_xhprof (bench/run.sh)
	bench/run.sh

fuzz:                 ## run every fuzz target for FUZZ_SECONDS each (default 300) in build-fuzz/
	scripts/fuzz.sh long $(FUZZ_SECONDS)

arginfo:              ## regenerate the *_arginfo.h headers from the *.stub.php files
	scripts/gen-arginfo.sh

format:               ## apply .clang-format to the C++ sources
	scripts/check-format.sh --fix
