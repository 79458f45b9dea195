# The maker's download host: the built-in catalog index
# ("https://HOST/catalog/index.json") and the application's update feed
# ("https://HOST/updates/latest.json") are served from it.
set(VLR_DOWNLOAD_HOST "downloads.vellmoor-fx.com" CACHE STRING "Host name of the maker's download server")
