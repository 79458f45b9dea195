# Public key that verifies the application's own update packages: the Base64
# encoding of a minisign public-key file (comment line and key line). Its secret
# counterpart is kept by release engineering, never in this repository. Builds
# for another signer pass -DVLR_UPDATE_PUBKEY=... instead.
set(VLR_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjA4QkI2NDBFM0FCNjY4NQpSV1NGWnF2alFMYUw4QzR4blU3WTVVMXJEWHVPMmMwR2hGZ043THdYdmlHcmJJaTdIdnZRYlN5Zgo="
    CACHE STRING "Base64 of the minisign public key that signs application updates")
