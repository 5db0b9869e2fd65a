TARGET := iphone:clang:latest:14.0
INSTALL_TARGET_PROCESSES = SpringBoard
ARCHS = arm64 arm64e
include $(THEOS)/makefiles/common.mk
TWEAK_NAME = Demo
Demo_FILES = Tweak.x $(wildcard src/*.m)
Demo_CFLAGS = -fobjc-arc
ifeq ($(ROOTLESS),1)
Demo_CFLAGS += -DROOTLESS
else
Demo_CFLAGS += -DROOTFUL
endif
include extra.mk
include $(THEOS_MAKE_PATH)/tweak.mk
