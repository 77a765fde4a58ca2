# Chooses the release public key that the programs carry. With TOLLANE_RELEASE_PUBLIC_KEY the
# given 411-byte blob is embedded; without it a throwaway key pair is made inside the build tree
# (its private half never leaves it) so that development builds and tests can sign releases.
set(TOLLANE_KEY_DIR "${CMAKE_BINARY_DIR}/release-key")
if(TOLLANE_RELEASE_PUBLIC_KEY)
  set(TOLLANE_EMBED_KEY_ARGS --blob "${TOLLANE_RELEASE_PUBLIC_KEY}")
  set(TOLLANE_EMBED_KEY_DEPENDS "${TOLLANE_RELEASE_PUBLIC_KEY}")
  set(TOLLANE_DEV_PRIVATE_KEY "")
  message(STATUS "Release public key: ${TOLLANE_RELEASE_PUBLIC_KEY}")
else()
  set(TOLLANE_EMBED_KEY_ARGS --generate "${TOLLANE_KEY_DIR}")
  set(TOLLANE_EMBED_KEY_DEPENDS "")
  set(TOLLANE_DEV_PRIVATE_KEY "${TOLLANE_KEY_DIR}/release-private.pem")
  message(STATUS "No TOLLANE_RELEASE_PUBLIC_KEY given: this build generates a throwaway release "
                 "key pair in ${TOLLANE_KEY_DIR} (the private half stays in the build tree; "
                 "releases signed with it are accepted only by this build)")
endif()
