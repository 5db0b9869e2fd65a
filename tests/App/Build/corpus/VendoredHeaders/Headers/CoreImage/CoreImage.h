// An old copy of a framework header kept beside the project's own: never
// the one the SDK's headers mean by <CoreImage/CoreImage.h>.
#error "the project's CoreImage/CoreImage.h was taken for the SDK's"
